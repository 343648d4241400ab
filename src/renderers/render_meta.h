// `render_meta`: the figures the renderer programs print about a model as
// read (counts, box as extents, centre, minima and maxima, mesh-error counts,
// `voxel_grid`), and the byte form in which they print them: one JSON object
// without spaces, members in a fixed order.
#pragma once

#include <cstdint>
#include <string>

#include "renderers/measure.h"
#include "renderers/mesh.h"

namespace renderers {

struct RenderMeta {
    int32_t triangle_count = 0;
    int32_t vertex_count = 0;
    int32_t is_binary = 0;
    float mins[3] = {0, 0, 0};
    float maxs[3] = {0, 0, 0};
    bool has_quality = false;  // the three error counts are part of the figures
    MeshQuality quality;
    uint64_t voxel_grid = 0;
};

// The figures of the model as it stands; the error counts only when asked
// (they are the costly part).
RenderMeta describe_model(const Model& model, bool with_quality);

// The members from "triangle_count" to "voxel_grid", comma-separated, without
// braces: `bbox` [max - min], `center` [(min + max) * 0.5], `mins`, `maxs`
// with four decimals; the error counts only when the meta has them.
void append_meta_members(std::string& out, const RenderMeta& meta);

// The whole `render_meta` line: "{" members "}" and a line feed.
std::string format_render_meta(const RenderMeta& meta);

// A JSON string of the bytes of text: TAB, LF, CR, quote and backslash as
// their escapes, other bytes below 0x20 as \u00XX, every other byte as it is.
void append_json_string(std::string& out, const char* text);

}  // namespace renderers
