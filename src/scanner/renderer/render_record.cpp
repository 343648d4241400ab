/*
 * Carries a model's figures from renderer text to a typed record and back to JSON.
 * parse_renderer_output checks the nesting and parses, mesh_record or tmf_record maps the object
 * to a render_meta, and to_json writes that record out again. The number and vector helpers share
 * one policy: an absent key gives a default, while a value of the wrong kind throws MappingError
 * with the key and the offending value. No state is kept between calls.
 */
#include "scanner/renderer/render_record.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "util/json_text.h"
#include "util/number_format.h"

namespace scanner::renderer {

using json = nlohmann::ordered_json;

namespace {

// An absent key gives 0, but an explicit null throws, and so does 3.0, which JSON parsing stores
// as floating point.
std::int64_t int_member(const json& object, const char* key) {
    const json* value = find_member(object, key);
    if (value == nullptr) return 0;
    // is_number_integer also holds for unsigned values; one above 9223372036854775807 would come
    // out negative, so it is refused.
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() &&
         value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        throw MappingError(std::string(key) + " is not an integer: " + value->dump());
    }
    return value->get<std::int64_t>();
}

Vec3 to_vec3(const json& value, const char* key) {
    // Checked before indexing, since operator[] on a const array does not check bounds. Integers
    // are welcome: [1, 2.5, 3] gives {1.0, 2.5, 3.0}.
    if (!value.is_array() || value.size() != 3 ||
        !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); })) {
        throw MappingError(std::string(key) + " is not an array of three numbers: " + value.dump());
    }
    return {value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

// An absent key gives three zeros; an explicit null throws, unlike in optional_vec3_member.
Vec3 vec3_member(const json& object, const char* key) {
    const json* value = find_member(object, key);
    return value == nullptr ? Vec3{} : to_vec3(*value, key);
}

// Python's truth of a JSON value (the renderers print 0 or 1).
bool truthy(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    // Any non-empty string is true, even "0".
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

std::int64_t voxel_member(const json& object) {
    const json* value = find_member(object, "voxel_grid");
    if (value == nullptr) return 0;
    // Tested before the signed case because unsigned values pass is_number_integer too. The full
    // 64-bit range is accepted here, unlike in int_member: 18446744073709551615 becomes -1.
    if (value->is_number_unsigned()) return _voxel_to_signed(value->get<std::uint64_t>());
    if (value->is_number_integer()) return value->get<std::int64_t>();
    throw MappingError("voxel_grid is not an integer: " + value->dump());
}

Vec3 rounded_vec3_member(const json& object, const char* key) {
    Vec3 v = vec3_member(object, key);
    for (double& x : v) x = util::python_round(x, 3);
    return v;
}

// Absent and null both give none; a value of the wrong shape still throws.
std::optional<Vec3> optional_vec3_member(const json& object, const char* key) {
    const json* value = find_member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return to_vec3(*value, key);
}

json vec3_json(const Vec3& v) { return json::array({v[0], v[1], v[2]}); }

// None becomes null, so the key stays in the output.
json optional_vec3_json(const std::optional<Vec3>& v) { return v ? vec3_json(*v) : json(nullptr); }

}  // namespace

// The pointer leads into object and is valid only while that lives unchanged. For a value that is
// not an object, find yields end and the result is null.
const json* find_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

json require_object(const json& value) {
    if (!value.is_object()) throw MappingError("renderer output is not a JSON object");
    return value;
}

// The record of trirender's --info line or batch reply, or polyrender's line.
render_meta mesh_record(const json& info, MeshFormat format) {
    // Called only for its throw: without it an array would pass as a record full of defaults.
    require_object(info);
    render_meta meta;
    meta.format = format;
    meta.triangle_count = int_member(info, "triangle_count");
    meta.vertex_count = int_member(info, "vertex_count");
    if (format == MeshFormat::stl) {
        const json* binary = find_member(info, "is_binary");
        // A missing key counts as binary.
        meta.is_binary = binary == nullptr || truthy(*binary);
    } else {
        meta.is_binary = false;
    }
    meta.bbox = vec3_member(info, "bbox");
    meta.center = vec3_member(info, "center");
    meta.mins = vec3_member(info, "mins");
    meta.maxs = vec3_member(info, "maxs");
    // Other formats leave quality empty, which makes to_json omit its three keys.
    if (format == MeshFormat::stl) {
        meta.quality =
            MeshQuality{int_member(info, "non_manifold_edges"), int_member(info, "flipped_normals"),
                        int_member(info, "degenerate_tris")};
    }
    meta.voxel_grid = voxel_member(info);
    return meta;
}

// The record of lumrender's JSON object.
render_meta tmf_record(const json& info) {
    render_meta meta;
    meta.format = MeshFormat::tmf;
    meta.file_type = "3mf";
    meta.is_binary = true;
    meta.triangle_count = int_member(info, "triangle_count");
    meta.vertex_count = int_member(info, "vertex_count");
    meta.object_count = int_member(info, "object_count");
    // These two are rounded to three decimals, so 12.34567 is kept as 12.346; mins and maxs keep
    // the printed precision.
    meta.bbox = rounded_vec3_member(info, "bbox");
    meta.center = rounded_vec3_member(info, "center");
    meta.mins = optional_vec3_member(info, "mins");
    meta.maxs = optional_vec3_member(info, "maxs");
    // Copied as printed; without the key the array stays empty.
    if (const json* objects = find_member(info, "objects")) meta.objects = *objects;
    meta.voxel_grid = voxel_member(info);
    return meta;
}

// Keeps all 64 bits and rereads the top one as the sign: 9223372036854775808 becomes
// -9223372036854775808.
std::int64_t _voxel_to_signed(std::uint64_t v) { return std::bit_cast<std::int64_t>(v); }

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
json to_json(const render_meta& meta) {
    json out = json::object();
    if (meta.format == MeshFormat::tmf) {
        out["file_type"] = meta.file_type;
        // The number 1 here, whereas the mesh branch below writes a boolean.
        out["is_binary"] = 1;
        out["triangle_count"] = meta.triangle_count;
        out["vertex_count"] = meta.vertex_count;
        out["object_count"] = meta.object_count.value_or(0);
        out["bbox"] = vec3_json(meta.bbox);
        out["center"] = vec3_json(meta.center);
        out["mins"] = optional_vec3_json(meta.mins);
        out["maxs"] = optional_vec3_json(meta.maxs);
        out["objects"] = meta.objects;
        out["voxel_grid"] = meta.voxel_grid;
        return out;
    }
    out["triangle_count"] = meta.triangle_count;
    out["vertex_count"] = meta.vertex_count;
    out["is_binary"] = meta.is_binary;
    out["bbox"] = vec3_json(meta.bbox);
    out["center"] = vec3_json(meta.center);
    out["mins"] = optional_vec3_json(meta.mins);
    out["maxs"] = optional_vec3_json(meta.maxs);
    if (meta.quality) {
        out["non_manifold_edges"] = meta.quality->non_manifold_edges;
        out["flipped_normals"] = meta.quality->flipped_normals;
        out["degenerate_tris"] = meta.quality->degenerate_tris;
    }
    out["voxel_grid"] = meta.voxel_grid;
    // Reached by mesh records only, since the 3MF branch has returned.
    if (!meta.file_type.empty()) out["file_type"] = meta.file_type;
    if (meta.object_count) out["object_count"] = *meta.object_count;
    return out;
}

json parse_renderer_output(std::string_view text) {
    if (!util::json_depth_within(text)) {
        // Uses the parser's own exception type, so one handler covers both deep nesting and bad
        // syntax.
        throw json::parse_error::create(
            101, 0, "nested deeper than " + std::to_string(util::kMaxJsonDepth) + " levels",
            nullptr);
    }
    return json::parse(text);
}

}  // namespace scanner::renderer
