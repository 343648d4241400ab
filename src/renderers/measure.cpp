#include "renderers/measure.h"

#include <algorithm>
#include <new>
#include <vector>

namespace renderers {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint32_t kCounterCeiling = 255;

// Truncation toward zero as the x86 conversion instruction does it: NaN and
// values outside the 64-bit range give the lowest 64-bit value.
int64_t truncate_to_int64(float value) {
    if (value >= -0x1p63f && value < 0x1p63f) {
        return static_cast<int64_t>(value);
    }
    return INT64_MIN;
}

struct QuantisedPoint {
    int64_t v[3];
};

QuantisedPoint quantise(const float p[3]) {
    return {{truncate_to_int64(p[0] * 10000.0f), truncate_to_int64(p[1] * 10000.0f),
             truncate_to_int64(p[2] * 10000.0f)}};
}

bool lexicographically_less(const QuantisedPoint& a, const QuantisedPoint& b) {
    for (int axis = 0; axis < 3; ++axis) {
        if (a.v[axis] != b.v[axis]) {
            return a.v[axis] < b.v[axis];
        }
    }
    return false;
}

bool same_point(const QuantisedPoint& a, const QuantisedPoint& b) {
    return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2];
}

// An edge as its two quantised endpoints, the lexicographically smaller first.
struct Edge {
    QuantisedPoint first;
    QuantisedPoint second;

    bool operator==(const Edge& other) const {
        return same_point(first, other.first) && same_point(second, other.second);
    }
};

Edge make_edge(const float a[3], const float b[3]) {
    QuantisedPoint qa = quantise(a);
    QuantisedPoint qb = quantise(b);
    return lexicographically_less(qb, qa) ? Edge{qb, qa} : Edge{qa, qb};
}

// The three edges of a triangle in recording order: (p1, p0), (p2, p1), (p0, p2).
Edge triangle_edge(const Triangle& tri, int which) {
    switch (which) {
        case 0:
            return make_edge(tri.p1, tri.p0);
        case 1:
            return make_edge(tri.p2, tri.p1);
        default:
            return make_edge(tri.p0, tri.p2);
    }
}

uint64_t edge_hash(const Edge& edge) {
    uint64_t h = kFnvOffsetBasis;
    for (const QuantisedPoint* point : {&edge.first, &edge.second}) {
        for (int64_t value : point->v) {
            h = (h ^ static_cast<uint64_t>(value)) * kFnvPrime;
        }
    }
    return h;
}

// Open-addressing table of undirected edges with a saturating use counter,
// one 8-byte slot per edge: 32 bits of the edge's FNV key and the first use
// (3 * triangle + edge number, 24 bits) with the counter (8 bits). The key
// only picks the slot and rejects quickly: it folds whole 64-bit words, so
// mirror-image edges (y against -y) often share it, and a slot's edge is
// therefore confirmed against its first triangle in the model.
class EdgeTable {
  public:
    struct Pending {
        Edge edge;
        uint64_t hash;
        uint32_t use;  // 3 * triangle + edge number
    };

    explicit EdgeTable(const Model& model) : model_(model) {}

    bool allocate(std::size_t slots) {
        try {
            slots_.assign(slots, Slot{});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    Pending prepare(uint32_t triangle, int which) const {
        Edge edge = triangle_edge(model_.tris[triangle], which);
        return {edge, edge_hash(edge), 3 * triangle + static_cast<uint32_t>(which)};
    }

    // Where the edge's probing starts; fetching it ahead hides the miss.
    const void* home_address(const Pending& pending) const {
        return &slots_[home_slot(pending.hash)];
    }

    void record(const Pending& pending) {
        uint32_t tag = static_cast<uint32_t>(pending.hash);
        std::size_t slot = home_slot(pending.hash);
        for (std::size_t probe = 0; probe < slots_.size(); ++probe) {
            Slot& entry = slots_[slot];
            if (entry.use == 0) {
                entry = {tag, pending.use | (1u << kCounterShift)};
                return;
            }
            if (entry.tag == tag && first_use_edge(entry) == pending.edge) {
                if (counter(entry) < kCounterCeiling) {
                    entry.use += 1u << kCounterShift;
                }
                return;
            }
            slot = slot + 1 == slots_.size() ? 0 : slot + 1;
        }
    }

    int32_t count_not_shared_by_two() const {
        int32_t edges = 0;
        for (const Slot& entry : slots_) {
            if (entry.use != 0 && counter(entry) != 2) {
                ++edges;
            }
        }
        return edges;
    }

  private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t use = 0;  // 0: empty
    };
    static constexpr int kCounterShift = 24;
    static constexpr uint32_t kUseMask = (1u << kCounterShift) - 1;

    static uint32_t counter(const Slot& entry) { return entry.use >> kCounterShift; }

    std::size_t home_slot(uint64_t hash) const {
        return static_cast<std::size_t>(((hash >> 32) * slots_.size()) >> 32);
    }

    Edge first_use_edge(const Slot& entry) const {
        uint32_t use = entry.use & kUseMask;
        return triangle_edge(model_.tris[use / 3], static_cast<int>(use % 3));
    }

    const Model& model_;
    std::vector<Slot> slots_;
};

// Cell 0..3 of one sample coordinate: the position truncated and clamped,
// counted as thresholds passed; NaN passes none and falls into cell 0.
int voxel_cell(float coordinate, float minimum, float scale) {
    float position = (coordinate - minimum) * scale;
    return (position >= 1.0f) + (position >= 2.0f) + (position >= 3.0f);
}

float axis_scale(float low, float high) {
    float range = high - low;
    return range < 1e-6f ? 4.0f : 4.0f / range;
}

void midpoint(const float a[3], const float b[3], float out[3]) {
    for (int axis = 0; axis < 3; ++axis) {
        out[axis] = (a[axis] + b[axis]) * 0.5f;
    }
}

}  // namespace

void analyze_mesh_quality(const Model& model, int32_t* non_manifold_edges, int32_t* flipped_normals,
                          int32_t* degenerate_tris) {
    *non_manifold_edges = 0;
    *flipped_normals = 0;
    *degenerate_tris = 0;
    int32_t count = model.count();
    if (count == 0 || count > QUALITY_TRIANGLE_LIMIT) {
        return;
    }
    EdgeTable edges(model);
    if (!edges.allocate(std::max<std::size_t>(64, 6 * static_cast<std::size_t>(count)))) {
        return;
    }
    // Edges are looked up in blocks, their slots fetched ahead: the table is
    // far larger than the caches and the slots are scattered.
    constexpr uint32_t kBlock = 32;
    EdgeTable::Pending pending[3 * kBlock];
    for (uint32_t first = 0; first < static_cast<uint32_t>(count); first += kBlock) {
        uint32_t last = std::min(first + kBlock, static_cast<uint32_t>(count));
        int queued = 0;
        for (uint32_t index = first; index < last; ++index) {
            const Triangle& tri = model.tris[index];
            float c[3];
            triangle_winding_normal(tri.p0, tri.p1, tri.p2, c);
            if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] < 1e-10f) {
                ++*degenerate_tris;
                continue;
            }
            const float* n = tri.normal;
            float stored_length_sq = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            if (stored_length_sq > 1e-10f && n[0] * c[0] + n[1] * c[1] + n[2] * c[2] < 0.0f) {
                ++*flipped_normals;
            }
            for (int which = 0; which < 3; ++which) {
                pending[queued++] = edges.prepare(index, which);
            }
        }
        for (int i = 0; i < queued; ++i) {
            // Called here, not in a helper: GCC drops a prefetch whose helper
            // it judges free of side effects.
            __builtin_prefetch(edges.home_address(pending[i]));
        }
        for (int i = 0; i < queued; ++i) {
            edges.record(pending[i]);
        }
    }
    *non_manifold_edges = edges.count_not_shared_by_two();
}

MeshQuality analyze_mesh_quality(const Model& model) {
    MeshQuality quality;
    analyze_mesh_quality(model, &quality.non_manifold_edges, &quality.flipped_normals,
                         &quality.degenerate_tris);
    return quality;
}

uint64_t compute_voxel_grid(const Model& model) {
    if (model.count() == 0) {
        return 0;
    }
    const float minimum[3] = {model.min_x, model.min_y, model.min_z};
    const float scale[3] = {axis_scale(model.min_x, model.max_x),
                            axis_scale(model.min_y, model.max_y),
                            axis_scale(model.min_z, model.max_z)};
    uint64_t mask = 0;
    for (const Triangle& tri : model.tris) {
        float samples[6][3];
        for (int axis = 0; axis < 3; ++axis) {
            samples[0][axis] = tri.p0[axis];
            samples[1][axis] = tri.p1[axis];
            samples[2][axis] = tri.p2[axis];
        }
        midpoint(tri.p0, tri.p1, samples[3]);
        midpoint(tri.p1, tri.p2, samples[4]);
        midpoint(tri.p0, tri.p2, samples[5]);
        for (const float* sample : samples) {
            int x = voxel_cell(sample[0], minimum[0], scale[0]);
            int y = voxel_cell(sample[1], minimum[1], scale[1]);
            int z = voxel_cell(sample[2], minimum[2], scale[2]);
            mask |= uint64_t{1} << (x + 4 * y + 16 * z);
        }
    }
    return mask;
}

}  // namespace renderers
