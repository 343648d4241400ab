// The geometry of 3MF model documents as lumrender reads it: objects with
// their meshes and components, and the build items that place them. Element
// and attribute names are matched by their local part, so documents with or
// without namespace prefixes read the same.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace renderers::lumrender {

// Input that is not a model lumrender can read; what() says why.
struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws ModelError(what).
[[noreturn]] inline void fail(const std::string& what) { throw ModelError(what); }

// A 3MF affine transform, "m00 m01 m02 m10 m11 m12 m20 m21 m22 m30 m31 m32":
// a point is a row vector, p' = p * M, the last row being the translation.
struct Transform {
    double m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    bool identity = true;  // leaves every coordinate bit for bit as it is

    // x' = x*m00 + y*m10 + z*m20 + m30, and so on; computed in double.
    void apply(const float in[3], float out[3]) const;
};

// `inner` applied first, then `outer`: the transform of a component placed
// by a parent that is itself placed by `outer`.
Transform compose(const Transform& inner, const Transform& outer);

// Twelve finite numbers separated by white space; throws ModelError otherwise.
Transform parse_transform(const char* text);

struct Mesh {
    std::vector<float> vertices;      // x, y, z per vertex
    std::vector<uint32_t> triangles;  // v1, v2, v3 per triangle, each below the vertex count

    std::size_t vertex_count() const { return vertices.size() / 3; }
    std::size_t triangle_count() const { return triangles.size() / 3; }
};

// A reference to an object by id; `path` names the model part that holds it
// (empty: the referring document).
struct ObjectReference {
    std::string object_id;
    std::string path;
    Transform transform;
};

struct ModelObject {
    std::string id;
    std::string name;
    bool has_mesh = false;
    Mesh mesh;
    std::vector<ObjectReference> components;
};

struct ModelDocument {
    std::string name;  // the archive entry, when known
    std::vector<ModelObject> objects;
    bool has_build = false;
    std::vector<ObjectReference> build_items;
};

// Upper bound on the triangles read from all documents together.
constexpr std::size_t MAX_DOCUMENT_TRIANGLES = 50'000'000;

// Model XML may hold at most one element per MIN_BYTES_PER_ELEMENT bytes,
// beyond ELEMENT_ALLOWANCE elements: the shortest element that carries
// geometry (<ref index="0"/>) takes 16 bytes, while each element read costs a
// DOM node several times that size, so 500 MiB of empty elements would
// otherwise take gigabytes.
constexpr std::size_t MIN_BYTES_PER_ELEMENT = 16;
constexpr std::size_t ELEMENT_ALLOWANCE = 4096;

// Counts the elements of model XML that arrives in pieces (a "<" followed by
// a name; markup inside comments counts too, which errs on the safe side).
class ElementCounter {
  public:
    // Counts the piece; throws ModelError as soon as the text so far holds
    // more elements than its bytes could describe as geometry.
    void add(std::string_view piece);

  private:
    std::size_t elements_ = 0;
    std::size_t bytes_ = 0;
    bool after_open_ = false;  // the last piece ended in "<"
};

// How the bytes of model XML are to be decoded.
enum class XmlEncoding {
    utf8,      // always UTF-8, whatever a declaration claims
    detected,  // from a byte-order mark or the declaration, else UTF-8
};

// Parses `text` in place (it is changed and must outlive nothing but the
// call): every top-level element is one document, in order. Declarations may
// open each of them. Throws ModelError for text that is not well-formed XML,
// malformed numbers or indices, more triangles than the limit, or more
// elements than ElementCounter allows (before anything is parsed).
std::vector<ModelDocument> parse_model_documents(std::string& text, XmlEncoding encoding);

}  // namespace renderers::lumrender
