#include "renderers/orient.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "renderers/face_clusters.h"
#include "renderers/float4.h"

namespace renderers {

namespace {

// Only the largest faces are tested for lying on the outside.
constexpr int kSupportCandidates = 20;

using Matrix = float[3][3];

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

float box_diagonal(const Model& model) {
    float dx = model.max_x - model.min_x;
    float dy = model.max_y - model.min_y;
    float dz = model.max_z - model.min_z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void average_normals(std::vector<FaceCluster>& clusters) {
    for (FaceCluster& cluster : clusters) {
        const float* w = cluster.weighted_normal;
        float length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        if (length > 1e-10f) {
            for (int axis = 0; axis < 3; ++axis) {
                cluster.normal[axis] = w[axis] / length;
            }
        }
    }
}

typedef float Float8 __attribute__((vector_size(32)));
constexpr int kSupportGroups = (kSupportCandidates + 7) / 8;

// A face supports the part when no corner of the mesh lies beyond its plane
// by the tolerance or more: its plane is the extreme one along its normal.
// One pass over the corners serves all candidates, eight faces per vector
// lane group (in AVX2 registers where the processor has them); each lane
// computes the same single-precision dot product.
__attribute__((target_clones("avx2", "default"))) void mark_support_faces(
    const Model& model, std::vector<FaceCluster>& clusters, float tolerance) {
    int candidates = std::min<int>(static_cast<int>(clusters.size()), kSupportCandidates);
    Float8 nx[kSupportGroups] = {}, ny[kSupportGroups] = {}, nz[kSupportGroups] = {};
    Float8 extreme[kSupportGroups];
    for (int group = 0; group < kSupportGroups; ++group) {
        extreme[group] = Float8{} - FLOAT_MAX;
    }
    for (int i = 0; i < candidates; ++i) {
        const float* n = clusters[static_cast<std::size_t>(i)].normal;
        nx[i / 8][i % 8] = n[0];
        ny[i / 8][i % 8] = n[1];
        nz[i / 8][i % 8] = n[2];
    }
    int groups = (candidates + 7) / 8;
    for (const Triangle& tri : model.tris) {
        for (const float* corner : {tri.p0, tri.p1, tri.p2}) {
            Float8 x = {corner[0], corner[0], corner[0], corner[0],
                        corner[0], corner[0], corner[0], corner[0]};
            Float8 y = {corner[1], corner[1], corner[1], corner[1],
                        corner[1], corner[1], corner[1], corner[1]};
            Float8 z = {corner[2], corner[2], corner[2], corner[2],
                        corner[2], corner[2], corner[2], corner[2]};
            for (int group = 0; group < groups; ++group) {
                Float8 reach = (nx[group] * x + ny[group] * y) + nz[group] * z;
                extreme[group] = reach > extreme[group] ? reach : extreme[group];
            }
        }
    }
    for (int i = 0; i < candidates; ++i) {
        FaceCluster& cluster = clusters[static_cast<std::size_t>(i)];
        cluster.is_support = std::fabs(extreme[i / 8][i % 8] - cluster.offset) < tolerance ? 1 : 0;
    }
}

// The largest face, unless it is not on the outside and the first outside
// face is large enough (above 0.3 of it) and faces roughly the other way.
const FaceCluster& choose_resting_face(const std::vector<FaceCluster>& clusters) {
    const FaceCluster& largest = clusters.front();
    if (largest.is_support) {
        return largest;
    }
    std::size_t candidates = std::min<std::size_t>(clusters.size(), kSupportCandidates);
    for (std::size_t i = 1; i < candidates; ++i) {
        const FaceCluster& face = clusters[i];
        if (face.is_support) {
            bool large = face.area > 0.3f * largest.area;
            bool opposite = dot3(face.normal, largest.normal) < -0.5f;
            return large && opposite ? face : largest;
        }
    }
    return largest;
}

// Half-turn taking n (pointing up) to (0, -1, 0).
void half_turn(const float n[3], Matrix r) {
    float h[3] = {1.0f, 0.0f, 0.0f};
    if (!(std::fabs(n[0]) < 0.9f)) {
        h[0] = 0.0f;
        h[2] = 1.0f;
    }
    float along = dot3(n, h);
    float w[3] = {h[0] - n[0] * along, h[1] - n[1] * along, h[2] - n[2] * along};
    float length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (length > 1e-10f) {
        for (float& component : w) {
            component /= length;
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = 2.0f * w[i] * w[j];
        }
        r[i][i] -= 1.0f;
    }
}

// Rodrigues' rotation about n x (0, -1, 0) taking n to (0, -1, 0); c is the
// cosine of the angle, n . (0, -1, 0).
void rodrigues_turn(const float n[3], float c, Matrix r) {
    float k[3] = {n[2], 0.0f, -n[0]};
    float length = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
    if (length > 1e-10f) {
        for (float& component : k) {
            component /= length;
        }
    }
    float s = std::sqrt(1.0f - c * c);
    float d = 1.0f - c;
    r[0][0] = k[0] * k[0] * d + c;
    r[0][1] = k[0] * k[1] * d - k[2] * s;
    r[0][2] = k[0] * k[2] * d + k[1] * s;
    r[1][0] = k[0] * k[1] * d + k[2] * s;
    r[1][1] = k[1] * k[1] * d + c;
    r[1][2] = k[1] * k[2] * d - k[0] * s;
    r[2][0] = k[0] * k[2] * d - k[1] * s;
    r[2][1] = k[1] * k[2] * d + k[0] * s;
    r[2][2] = k[2] * k[2] * d + c;
}

// The matrix by columns, one vector each: lane i of
// (c0 * x + c1 * y) + c2 * z is row i of R applied to (x, y, z), in the
// order of the single-precision sum.
struct Columns {
    Float4 c0, c1, c2;
};

Columns columns_of(const Matrix r) {
    return {Float4{r[0][0], r[1][0], r[2][0], 0.0f}, Float4{r[0][1], r[1][1], r[2][1], 0.0f},
            Float4{r[0][2], r[1][2], r[2][2], 0.0f}};
}

Float4 rotate(const Columns& r, const float v[3]) {
    return (r.c0 * splat(v[0]) + r.c1 * splat(v[1])) + r.c2 * splat(v[2]);
}

void store3(const Float4& v, float out[3]) {
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
}

// Every corner and stored normal turned, the box rebuilt from the corners
// (finite coordinates only, as model_include_point does).
void apply_rotation(Model& model, const Matrix r) {
    Columns columns = columns_of(r);
    model_reset_box(model);
    BoxLanes box(model);
    for (Triangle& tri : model.tris) {
        for (float* corner : {tri.p0, tri.p1, tri.p2}) {
            Float4 turned = rotate(columns, corner);
            store3(turned, corner);
            box.include(reinterpret_cast<__m128>(turned));
        }
        store3(rotate(columns, tri.normal), tri.normal);
    }
    box.store(model);
}

}  // namespace

void auto_orient_model(Model& model) {
    if (model.count() == 0 || model.count() > ORIENT_TRIANGLE_LIMIT) {
        return;
    }
    float diagonal = box_diagonal(model);
    if (diagonal < 1e-6f) {
        return;
    }
    std::vector<FaceCluster> clusters;
    if (!cluster_faces(model, 0.01f * diagonal, ClusterSearch::indexed, clusters) ||
        clusters.empty()) {
        return;
    }
    average_normals(clusters);
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const FaceCluster& a, const FaceCluster& b) { return a.area > b.area; });
    mark_support_faces(model, clusters, 0.03f * diagonal);

    const float* n = choose_resting_face(clusters).normal;
    float c = -n[1];
    if (c > 0.999f) {
        return;
    }
    Matrix r;
    if (c < -0.999f) {
        half_turn(n, r);
    } else {
        rodrigues_turn(n, c, r);
    }
    apply_rotation(model, r);
}

}  // namespace renderers
