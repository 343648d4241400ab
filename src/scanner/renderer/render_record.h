// The record a renderer run gives for one model (render_meta), its JSON form,
// and the mapping from the JSON a renderer printed to that record. The
// mapping throws MappingError for a value of a kind the record cannot hold.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace scanner::renderer {

using Vec3 = std::array<double, 3>;

// Which renderer's record a render_meta is; it decides the keys of to_json.
enum class MeshFormat { stl, obj, tmf };

struct MeshQuality {
    std::int64_t non_manifold_edges = 0;
    std::int64_t flipped_normals = 0;
    std::int64_t degenerate_tris = 0;
};

// The figures a renderer printed for one model. Callers add their own
// file_type and object_count where the run did not set them.
struct render_meta {
    MeshFormat format = MeshFormat::stl;
    std::string file_type;  // "3mf" from the 3MF run, else empty until a caller sets it
    std::int64_t triangle_count = 0;
    std::int64_t vertex_count = 0;
    bool is_binary = true;
    std::optional<std::int64_t> object_count;  // set by the 3MF run
    Vec3 bbox{};
    Vec3 center{};
    std::optional<Vec3> mins;  // only the 3MF run leaves these empty
    std::optional<Vec3> maxs;
    std::optional<MeshQuality> quality;  // STL records only
    std::int64_t voxel_grid = 0;         // signed reading of the 4x4x4 occupancy mask
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();  // 3MF entries as printed
};

// The record as JSON, keys in the order of its format (STL: 11 keys, OBJ: 8,
// 3MF: 11); file_type and object_count follow when a caller set them.
nlohmann::ordered_json to_json(const render_meta& meta);

// The render result: the record (or none) and whether a fresh, non-empty
// thumbnail now lies at the output path.
struct RenderResult {
    std::optional<render_meta> meta;
    bool thumb_ok = false;
};

// The signed 64-bit reading of the unsigned mask the renderers print.
std::int64_t _voxel_to_signed(std::uint64_t v);

// A renderer's JSON value of a kind the record cannot hold.
struct MappingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A renderer's JSON output, parsed; throws nlohmann's parse_error for text
// that is not JSON or that nests deeper than any output of ours
// (util::kMaxJsonDepth), the latter before a value is built.
nlohmann::ordered_json parse_renderer_output(std::string_view text);

// The member of an object, or null when it has none.
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& object, const char* key);

// The value itself when it is an object; throws MappingError otherwise.
nlohmann::ordered_json require_object(const nlohmann::ordered_json& value);

// The record of trirender's --info line or batch reply, or polyrender's line.
render_meta mesh_record(const nlohmann::ordered_json& info, MeshFormat format);

// The record of lumrender's JSON object.
render_meta tmf_record(const nlohmann::ordered_json& info);

}  // namespace scanner::renderer
