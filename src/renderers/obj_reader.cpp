/*
 * Reads the file line by line, collecting vertices in a list local to the call and pushing each
 * face into the model as a fan of triangles. Faces are resolved as soon as their line is read, so
 * they reach only vertices that stand earlier in the file. Unusable vertex lines and indices are
 * passed over, while a list that cannot grow ends the read with -1, leaving the triangles pushed
 * so far in the model.
 */
#include "renderers/obj_reader.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "renderers/file_handle.h"

namespace renderers {

namespace {

constexpr int kLineBuffer = 1024;
constexpr int kMaxFaceIndices = 64;
constexpr std::size_t kInitialVertices = 4096;

struct Vertex {
    float xyz[3];
};

bool is_token_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// Leading decimal integer of a face token (optional sign, then digits); 0 when
// the token does not start with one. Saturates far outside any index range.
int64_t leading_index_value(const char* token) {
    bool negative = false;
    if (*token == '+' || *token == '-') {
        negative = *token == '-';
        ++token;
    }
    int64_t value = 0;
    while (*token >= '0' && *token <= '9') {
        // Digits past this bound are consumed but not added. The value stays below about 1.1e13,
        // which cannot overflow and is still beyond any vertex number.
        if (value < (int64_t{1} << 40)) {
            value = value * 10 + (*token - '0');
        }
        ++token;
    }
    return negative ? -value : value;
}

// Reads the indices of a face line (0-based, resolved against nv) into
// indices; returns how many were stored, at most kMaxFaceIndices.
int read_face_indices(const char* text, int64_t nv, int64_t indices[kMaxFaceIndices]) {
    int stored = 0;
    // Corners after the 64th are dropped, so one call yields at most 62 triangles.
    while (stored < kMaxFaceIndices) {
        while (*text == ' ' || *text == '\t') {
            ++text;
        }
        if (*text == '\0' || *text == '\n' || *text == '\r') {
            break;
        }
        int64_t value = leading_index_value(text);
        // With 8 vertices read, 8 and -1 both give index 7, while -9 gives -1, which add_fan
        // rejects. A value of 0 stores nothing, and the corners around it become neighbours.
        if (value > 0) {
            indices[stored++] = value - 1;
        } else if (value < 0) {
            indices[stored++] = nv + value;
        }
        // Skips the rest of the token, so "7/2/3" counts as vertex 7 alone.
        while (!is_token_end(*text)) {
            ++text;
        }
    }
    return stored;
}

int add_fan(Model& model, const std::vector<Vertex>& vertices, const int64_t* indices, int stored) {
    if (stored < 3 || indices[0] < 0) {
        return 0;
    }
    int64_t nv = static_cast<int64_t>(vertices.size());
    auto valid = [nv](int64_t index) { return index >= 0 && index < nv; };
    // Corners 0 to 4 give (0,1,2), (0,2,3) and (0,3,4), which keeps the winding. A bad corner 2
    // costs the first two triangles only; a bad corner 0 costs them all.
    for (int k = 1; k + 1 < stored; ++k) {
        if (!valid(indices[0]) || !valid(indices[k]) || !valid(indices[k + 1])) {
            continue;
        }
        Triangle tri;
        std::memcpy(tri.p0, vertices[indices[0]].xyz, sizeof tri.p0);
        std::memcpy(tri.p1, vertices[indices[k]].xyz, sizeof tri.p1);
        std::memcpy(tri.p2, vertices[indices[k + 1]].xyz, sizeof tri.p2);
        // The normal comes from the winding. A triangle without area is still pushed, with its
        // near-zero normal left unscaled.
        triangle_winding_normal(tri.p0, tri.p1, tri.p2, tri.normal);
        vec3_normalize(tri.normal);
        if (model_push(model, tri) != 0) {
            return -1;
        }
    }
    return 0;
}

int add_vertex(std::vector<Vertex>& vertices, const char* text) {
    Vertex vertex;
    if (read_floats(text, vertex.xyz, 3) < 3) {
        return 0;
    }
    // Keeps the count within the 32-bit vertex_count that parse_obj stores at the end.
    if (vertices.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        return -1;
    }
    try {
        if (vertices.size() == vertices.capacity()) {
            vertices.reserve(2 * vertices.capacity());
        }
        vertices.push_back(vertex);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

}  // namespace

int parse_obj(const char* path, Model& model) {
    // Opened before model_init, so a file that cannot be opened leaves the model's contents alone.
    FileHandle file = open_file(path, "r");
    if (!file) {
        return -1;
    }
    if (model_init(model) != 0) {
        return -1;
    }
    std::vector<Vertex> vertices;
    try {
        vertices.reserve(kInitialVertices);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    char line[kLineBuffer];
    int64_t indices[kMaxFaceIndices];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        const char* text = line;
        while (*text == ' ' || *text == '\t') {
            ++text;
        }
        int failed = 0;
        // The space after the letter keeps "vn" and "vt" lines from being read as positions.
        if (text[0] == 'v' && text[1] == ' ') {
            failed = add_vertex(vertices, text + 2);
        } else if (text[0] == 'f' && (text[1] == ' ' || text[1] == '\t')) {
            // Taken anew for each face, because negative indices count back from the latest vertex
            // at that point.
            int64_t nv = static_cast<int64_t>(vertices.size());
            int stored = read_face_indices(text + 2, nv, indices);
            failed = add_fan(model, vertices, indices, stored);
        }
        if (failed != 0) {
            return -1;
        }
    }
    model.vertex_count = static_cast<int32_t>(vertices.size());
    model.is_binary = 0;
    return 0;
}

}  // namespace renderers
