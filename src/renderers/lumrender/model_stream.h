// Model XML split for reading without a full DOM: the vertex and triangle
// lists of each mesh, which are nearly all of a large model, are read as
// numbers in one pass, and the rest of the text is kept for a small DOM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderers::lumrender {

// The numbers of one <vertices> or <triangles> element inside a <mesh>.
struct MeshList {
    std::vector<float> vertices;      // x, y, z per <vertex>
    std::vector<uint32_t> triangles;  // v1, v2, v3 per <triangle>, not yet checked
};

struct SplitModel {
    // The text with the content of every mesh list left out; the lists'
    // own tags stay, in the same order as `lists`.
    std::string skeleton;
    std::vector<MeshList> lists;
};

// nullopt when the lists hold anything beyond <vertex>/<triangle> elements
// with well-formed numbers, white space, comments and processing
// instructions (CDATA, text, other elements, references to characters
// outside ASCII, bad numbers, doubtful markup), or when the markup around
// them cannot be followed, or the lists hold more than `max_triangles`
// triangles: the caller then reads the whole text the ordinary way, which
// also words every error.
std::optional<SplitModel> split_model_text(std::string_view text, std::size_t max_triangles);

// One number of the 3MF number form: optional sign (a "+" too), digits,
// fraction, exponent; surrounding XML white space is allowed.
bool parse_model_number(std::string_view text, float& out);
bool parse_model_number(std::string_view text, double& out);
bool parse_model_number(std::string_view text, uint32_t& out);

bool is_xml_space(char c);
std::string_view trim_xml_space(std::string_view text);

// The name without its namespace prefix ("m:vertex" -> "vertex").
std::string_view local_name(std::string_view name);

}  // namespace renderers::lumrender
