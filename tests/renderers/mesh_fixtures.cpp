/*
 * Builds renderer test input in memory. Corners start as float vectors, become Triangle values in
 * tri, and go on either into a Model through model_push or into a string as binary STL, ASCII STL
 * or a triangle stream. Both binary writers copy numbers in the host's byte order and can announce
 * a count that differs from the triangles that follow.
 */
#include "renderers/mesh_fixtures.h"

#include <cstring>
#include <sstream>

namespace render_test {

namespace {

void append_u32(std::string& out, uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), 4);
}

void append_floats(std::string& out, const float* values, int count) {
    out.append(reinterpret_cast<const char*>(values),
               sizeof(float) * static_cast<std::size_t>(count));
}

}  // namespace

// Each vector must hold at least three values, as the indexing is unchecked.
Triangle tri(std::vector<float> p0, std::vector<float> p1, std::vector<float> p2,
             std::vector<float> normal) {
    Triangle t{};
    for (int axis = 0; axis < 3; ++axis) {
        t.p0[axis] = p0[axis];
        t.p1[axis] = p1[axis];
        t.p2[axis] = p2[axis];
        t.normal[axis] = normal[axis];
    }
    return t;
}

std::string binary_stl(const std::vector<Triangle>& tris, int64_t announced,
                       const std::string& header) {
    // Cutting, then padding, puts the count at byte 80 for a header of any length: "binary" is
    // followed by 74 zero bytes.
    std::string out = header.substr(0, 80);
    out.resize(80, '\0');
    append_u32(
        out, static_cast<uint32_t>(announced < 0 ? static_cast<int64_t>(tris.size()) : announced));
    for (const Triangle& t : tris) {
        append_floats(out, t.normal, 3);
        append_floats(out, t.p0, 3);
        append_floats(out, t.p1, 3);
        append_floats(out, t.p2, 3);
        // Twelve floats take 48 bytes; these two complete the 50-byte record.
        out.append(2, '\0');
    }
    return out;
}

std::string ascii_stl(const std::vector<Triangle>& tris) {
    std::ostringstream text;
    // Nine significant digits are enough to read a float back to the same value.
    text.precision(9);
    text << "solid test\n";
    for (const Triangle& t : tris) {
        text << "  facet normal " << t.normal[0] << ' ' << t.normal[1] << ' ' << t.normal[2]
             << "\n";
        text << "    outer loop\n";
        for (const float* p : {t.p0, t.p1, t.p2}) {
            text << "      vertex " << p[0] << ' ' << p[1] << ' ' << p[2] << "\n";
        }
        text << "    endloop\n  endfacet\n";
    }
    text << "endsolid test\n";
    return text.str();
}

std::string triangle_stream(const std::vector<Triangle>& tris, int64_t announced) {
    std::string out;
    append_u32(
        out, static_cast<uint32_t>(announced < 0 ? static_cast<int64_t>(tris.size()) : announced));
    for (const Triangle& t : tris) {
        append_floats(out, t.p0, 3);
        append_floats(out, t.p1, 3);
        append_floats(out, t.p2, 3);
    }
    return out;
}

renderers::Model model_of(const std::vector<Triangle>& tris) {
    renderers::Model model;
    renderers::model_init(model);
    for (const Triangle& t : tris) {
        renderers::model_push(model, t);
    }
    model.vertex_count = model.count();
    return model;
}

// A '#' takes the whole run of digits and gives none back: "# ms" matches "12 ms", but "#5" does
// not match "15".
bool matches_digits_pattern(const std::string& text, const std::string& pattern) {
    std::size_t at = 0;
    for (char expected : pattern) {
        if (expected == '#') {
            std::size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            if (at == start) {
                return false;
            }
        } else if (at >= text.size() || text[at++] != expected) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch.
    return at == text.size();
}

}  // namespace render_test
