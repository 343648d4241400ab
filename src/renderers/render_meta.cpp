/*
 * Collects the figures of a model into a plain record and prints that record as one line of JSON.
 * describe_model copies the counts and the box and runs the measuring passes; format_render_meta
 * puts braces around what append_meta_members writes, so a caller building an object of its own
 * can append the same members to it. Text is added to the caller's string piece by piece with the
 * commas placed by hand, so the order of the calls is the order of the output.
 */
#include "renderers/render_meta.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace renderers {

namespace {

// "%.4f"; a figure that overflowed to infinity prints as the largest float of
// its sign, so the line stays valid JSON.
void append_fixed4(std::string& out, float value) {
    if (std::isinf(value)) {
        value = value > 0 ? FLOAT_MAX : -FLOAT_MAX;
    } else if (std::isnan(value)) {
        // JSON has no spelling for NaN, so it is printed as 0.0000.
        value = 0.0f;
    }
    // The longest text is the negative largest float: a sign, 39 digits, the point and 4 decimals,
    // 45 characters, which fits with its terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value));
    out += text;
}

void append_triple(std::string& out, const char* name, const float values[3]) {
    out += '"';
    out += name;
    out += "\":[";
    for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0) {
            out += ',';
        }
        append_fixed4(out, values[axis]);
    }
    out += ']';
}

void append_int(std::string& out, const char* name, int64_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%" PRId64, name, value);
    out += text;
}

}  // namespace

RenderMeta describe_model(const Model& model, bool with_quality) {
    RenderMeta meta;
    meta.triangle_count = model.count();
    meta.vertex_count = model.vertex_count;
    meta.is_binary = model.is_binary;
    const float mins[3] = {model.min_x, model.min_y, model.min_z};
    const float maxs[3] = {model.max_x, model.max_y, model.max_z};
    for (int axis = 0; axis < 3; ++axis) {
        meta.mins[axis] = mins[axis];
        meta.maxs[axis] = maxs[axis];
    }
    meta.has_quality = with_quality;
    if (with_quality) {
        meta.quality = analyze_mesh_quality(model);
    }
    meta.voxel_grid = compute_voxel_grid(model);
    return meta;
}

void append_meta_members(std::string& out, const RenderMeta& meta) {
    float bbox[3], center[3];
    for (int axis = 0; axis < 3; ++axis) {
        // The difference can leave the float range: a box from -3e38 to 3e38 gives infinity here,
        // which append_fixed4 prints as the largest float.
        bbox[axis] = meta.maxs[axis] - meta.mins[axis];
        center[axis] = (meta.mins[axis] + meta.maxs[axis]) * 0.5f;
    }
    append_int(out, "triangle_count", meta.triangle_count);
    out += ',';
    append_int(out, "vertex_count", meta.vertex_count);
    out += ',';
    append_int(out, "is_binary", meta.is_binary);
    out += ',';
    append_triple(out, "bbox", bbox);
    out += ',';
    append_triple(out, "center", center);
    out += ',';
    append_triple(out, "mins", meta.mins);
    out += ',';
    append_triple(out, "maxs", meta.maxs);
    out += ',';
    // The optional block brings its own trailing comma, so the list stays well formed with or
    // without it; voxel_grid comes last and has none.
    if (meta.has_quality) {
        append_int(out, "non_manifold_edges", meta.quality.non_manifold_edges);
        out += ',';
        append_int(out, "flipped_normals", meta.quality.flipped_normals);
        out += ',';
        append_int(out, "degenerate_tris", meta.quality.degenerate_tris);
        out += ',';
    }
    // append_int takes a signed 64-bit value, and a voxel_grid of 2^63 or more would come out
    // negative there, so it is formatted here as unsigned.
    char text[64];
    std::snprintf(text, sizeof text, "\"voxel_grid\":%" PRIu64, meta.voxel_grid);
    out += text;
}

std::string format_render_meta(const RenderMeta& meta) {
    std::string out = "{";
    append_meta_members(out, meta);
    out += "}\n";
    return out;
}

void append_json_string(std::string& out, const char* text) {
    out += '"';
    // Read as unsigned, bytes from 0x80 up (UTF-8 sequences) are not mistaken for negative values
    // below 0x20 and pass through unchanged.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        switch (*p) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (*p < 0x20) {
                    // Six characters and the terminator: byte 0x1b becomes a backslash followed by
                    // u001b.
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", *p);
                    out += escape;
                } else {
                    out += static_cast<char>(*p);
                }
        }
    }
    out += '"';
}

}  // namespace renderers
