/*
 * Draws a placed 3MF model to PNG and prints its figures as JSON on stdout. fill_model() flattens
 * the entries into one triangle list and notes each entry's range; format_figures() and
 * write_object_pictures() both rely on those ranges being in the order of placed.entries(). The
 * figures are printed only after the main picture is written, so a failed run leaves stdout
 * without them.
 */
#include "renderers/lumrender/render_3mf.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <vector>

#include "renderers/mesh.h"
#include "renderers/program.h"
#include "renderers/render_meta.h"
#include "renderers/thumbnail.h"

namespace renderers::lumrender {

namespace {

// The triangles of one entry: [start, end) in the model's list.
struct TriangleRange {
    int32_t start = 0;
    // Equal to start for an entry without triangles.
    int32_t end = 0;
};

// placed holds three floats per vertex, so corner 4 is read from floats 12 to 14. The corners are
// not checked here and must lie below the mesh's vertex count.
void push_triangle(Model& model, const float* placed, const uint32_t* corners) {
    Triangle tri;
    for (int axis = 0; axis < 3; ++axis) {
        tri.p0[axis] = placed[3 * corners[0] + axis];
        tri.p1[axis] = placed[3 * corners[1] + axis];
        tri.p2[axis] = placed[3 * corners[2] + axis];
    }
    triangle_winding_normal(tri.p0, tri.p1, tri.p2, tri.normal);
    vec3_normalize(tri.normal);
    if (model_push(model, tri) != 0) {
        throw std::bad_alloc();  // the limits were checked, so memory ran out
    }
}

// The placed triangles of every entry, one after the other, each with its
// normal computed from the corners as in trirender's triangle stream.
std::vector<TriangleRange> fill_model(const PlacedModel& placed, Model& model) {
    if (model_init(model) != 0 ||
        model_reserve(model, static_cast<int64_t>(placed.triangle_count())) != 0) {
        throw std::bad_alloc();
    }
    std::vector<TriangleRange> ranges;
    // Shared by all meshes so that its memory is reused; each visit overwrites it before any
    // triangle is read from it.
    std::vector<float> moved;
    for (const PlacedEntry& entry : placed.entries()) {
        TriangleRange range;
        // If the count goes from 0 to 12 with the first entry and to 16 with the second, the
        // ranges are [0, 12) and [12, 16).
        range.start = model.count();
        placed.visit_meshes(entry, [&](const Mesh& mesh, const Transform& transform) {
            moved.resize(mesh.vertices.size());
            for (std::size_t v = 0; v < mesh.vertices.size(); v += 3) {
                transform.apply(&mesh.vertices[v], &moved[v]);
            }
            for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
                push_triangle(model, moved.data(), &mesh.triangles[t]);
            }
        });
        range.end = model.count();
        ranges.push_back(range);
    }
    // The triangles carry copies of their corners, so the number of vertices cannot be told from
    // them and is taken from the placed model.
    model.vertex_count = static_cast<int32_t>(placed.vertex_count());
    return ranges;
}

std::string format_figures(const Model& model, const PlacedModel& placed,
                           const std::vector<TriangleRange>& ranges) {
    std::string out = "{";
    append_meta_members(out, describe_model(model, false));
    // Holds only the fixed text and the integers, at most 48 characters with a 64-bit size_t;
    // names can have any length and are appended to out directly.
    char number[64];
    // The leading comma relies on append_meta_members() having written at least one member.
    std::snprintf(number, sizeof number, ",\"object_count\":%zu,\"objects\":[", ranges.size());
    out += number;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        out += i > 0 ? ",{\"name\":" : "{\"name\":";
        append_json_string(out, placed.entries()[i].name.c_str());
        std::snprintf(number, sizeof number, ",\"tri_start\":%" PRId32 ",\"tri_end\":%" PRId32 "}",
                      ranges[i].start, ranges[i].end);
        out += number;
    }
    out += "]}\n";
    return out;
}

// Pictures of the single entries, each drawn from its own copy of the
// placed triangles. A picture that cannot be made is left out with a warning.
void write_object_pictures(const Model& model, const std::vector<TriangleRange>& ranges,
                           const RenderRequest& request) {
    std::size_t pictures =
        ranges.size() < MAX_OBJECT_PICTURES ? ranges.size() : MAX_OBJECT_PICTURES;
    for (std::size_t i = 0; i < pictures; ++i) {
        Model part;
        // A skipped entry still uses up its index: with entry 1 empty, the files end in 0.png and
        // 2.png, so the number in a file name is the position in the "objects" array.
        if (ranges[i].end == ranges[i].start || model_init(part) != 0) {
            continue;
        }
        for (int32_t t = ranges[i].start; t < ranges[i].end; ++t) {
            model_push(part, model.tris[static_cast<std::size_t>(t)]);
        }
        if (model_is_empty(part)) {
            continue;  // nothing drawable: no picture
        }
        std::string path = request.per_object_prefix + std::to_string(i) + ".png";
        if (render_thumbnail_png(part, request.size, request.max_tris, path.c_str(), nullptr) !=
            0) {
            // Only the main picture decides the exit code; the loop goes on with the next entry.
            std::fprintf(stderr, "WARNING: Cannot write PNG: %s\n", path.c_str());
        }
    }
}

}  // namespace

// A std::bad_alloc from fill_model() passes through to the caller; the other failures are reported
// on stderr and by the exit code.
int render_placed_model(const PlacedModel& placed, const RenderRequest& request) {
    Model model;
    std::vector<TriangleRange> ranges = fill_model(placed, model);
    if (model_is_empty(model)) {
        std::fprintf(stderr, "ERROR: No triangles in the model\n");
        return EXIT_RENDER_NO_TRIANGLES;
    }
    // Built before the drawing starts, so the figures describe the model as fill_model() left it.
    std::string figures = format_figures(model, placed, ranges);
    if (!request.per_object_prefix.empty()) {
        write_object_pictures(model, ranges, request);
    }
    if (render_thumbnail_png(model, request.size, request.max_tris, request.output.c_str(),
                             nullptr) != 0) {
        std::fprintf(stderr, "ERROR: Cannot write PNG: %s\n", request.output.c_str());
        return EXIT_RENDER_INPUT;
    }
    std::fwrite(figures.data(), 1, figures.size(), stdout);
    std::fflush(stdout);
    return EXIT_RENDER_OK;
}

}  // namespace renderers::lumrender
