#include "renderers/measure.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace renderers {

namespace {

// Truncation toward zero as the x86 conversion instruction does it: NaN and
// values outside the 64-bit range give the lowest 64-bit value.
int64_t truncate_to_int64(float value) {
    if (value >= -0x1p63f && value < 0x1p63f) {
        return static_cast<int64_t>(value);
    }
    return INT64_MIN;
}

int64_t quantise(float coordinate) { return truncate_to_int64(coordinate * 10000.0f); }

struct QuantisedPoint {
    int64_t v[3];

    bool operator==(const QuantisedPoint&) const = default;
};

// Corner keys in one 64-bit word: per axis 21 bits, 0 for the lowest 64-bit
// value (NaN, infinite or far out), else 1 + the distance from the mesh's
// quantised minimum; the top bit set, so no key is 0. Equal keys are equal
// quantised points. Meshes whose quantised coordinates span more than fit
// use FullPoints instead.
class PackedPoints {
  public:
    using Key = uint64_t;

    // Usable when the box's quantised extent fits on every axis.
    bool prepare(const Model& model) {
        const float lows[3] = {model.min_x, model.min_y, model.min_z};
        const float highs[3] = {model.max_x, model.max_y, model.max_z};
        for (int axis = 0; axis < 3; ++axis) {
            int64_t low = quantise(lows[axis]);
            int64_t high = quantise(highs[axis]);
            if (lows[axis] > highs[axis]) {
                low = high = 0;  // no finite coordinate on this axis
            }
            if (low == INT64_MIN || high == INT64_MIN || high < low ||
                static_cast<uint64_t>(high) - static_cast<uint64_t>(low) >= kMaxCode) {
                return false;
            }
            low_[axis] = low;
        }
        return true;
    }

    // False when the corner lies outside the prepared range.
    bool key(const float p[3], Key& out) const {
        uint64_t key = uint64_t{1} << 63;
        for (int axis = 0; axis < 3; ++axis) {
            int64_t q = quantise(p[axis]);
            uint64_t code = 0;
            if (q != INT64_MIN) {
                uint64_t distance = static_cast<uint64_t>(q) - static_cast<uint64_t>(low_[axis]);
                if (distance >= kMaxCode) {
                    return false;
                }
                code = distance + 1;
            }
            key |= code << (kCodeBits * (2 - axis));
        }
        out = key;
        return true;
    }

    static uint64_t hash(Key key) { return key * 0x9E3779B97F4A7C15ULL; }

  private:
    static constexpr int kCodeBits = 21;
    static constexpr uint64_t kMaxCode = (uint64_t{1} << kCodeBits) - 1;
    int64_t low_[3] = {0, 0, 0};
};

// Corner keys as the whole quantised point, for any mesh.
class FullPoints {
  public:
    using Key = QuantisedPoint;

    bool key(const float p[3], Key& out) const {
        out = {{quantise(p[0]), quantise(p[1]), quantise(p[2])}};
        return true;
    }

    static uint64_t hash(const Key& key) {
        uint64_t h = static_cast<uint64_t>(key.v[0]) * 0x9E3779B97F4A7C15ULL;
        h = (h ^ static_cast<uint64_t>(key.v[1])) * 0xC2B2AE3D27D4EB4FULL;
        h = (h ^ static_cast<uint64_t>(key.v[2])) * 0x165667B19E3779F9ULL;
        return h ^ (h >> 29);
    }
};

// Numbers distinct corner keys 0, 1, 2, ... in the order they first occur
// (open addressing, at most half full). Throws std::bad_alloc.
template <class Points>
class PointNumbers {
  public:
    using Key = typename Points::Key;

    // Room for `expected` keys without growing (a closed mesh has about half
    // as many corners as triangles).
    explicit PointNumbers(std::size_t expected) {
        int bits = 6;
        while ((std::size_t{1} << bits) < 2 * expected) {
            ++bits;
        }
        resize(bits);
    }

    uint32_t number(const Key& key) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = home(key);; slot = (slot + 1) & mask) {
            Slot& entry = slots_[slot];
            if (entry.number_plus_one == 0) {
                entry = {key, ++used_};
                if (2 * used_ > slots_.size()) {
                    resize(bits_ + 1);
                }
                return used_ - 1;
            }
            if (entry.key == key) {
                return entry.number_plus_one - 1;
            }
        }
    }

    uint32_t count() const { return used_; }

    // Where the key's probing starts, to be fetched ahead.
    const void* home_address(const Key& key) const { return &slots_[home(key)]; }

  private:
    struct Slot {
        Key key;
        uint32_t number_plus_one = 0;  // 0: empty
    };

    std::size_t home(const Key& key) const {
        return static_cast<std::size_t>(Points::hash(key) >> (64 - bits_));
    }

    void resize(int bits) {
        std::vector<Slot> old = std::move(slots_);
        bits_ = bits;
        slots_.assign(std::size_t{1} << bits, Slot{});
        std::size_t mask = slots_.size() - 1;
        for (const Slot& entry : old) {
            if (entry.number_plus_one != 0) {
                std::size_t slot = home(entry.key);
                while (slots_[slot].number_plus_one != 0) {
                    slot = (slot + 1) & mask;
                }
                slots_[slot] = entry;
            }
        }
    }

    int bits_ = 0;
    uint32_t used_ = 0;
    std::vector<Slot> slots_;
};

// An undirected edge between two numbered corners, the lower number first.
struct NumberedEdge {
    uint32_t low;
    uint32_t high;
};

NumberedEdge numbered_edge(uint32_t a, uint32_t b) {
    return a < b ? NumberedEdge{a, b} : NumberedEdge{b, a};
}

bool is_degenerate(const float c[3]) { return c[0] * c[0] + c[1] * c[1] + c[2] * c[2] < 1e-10f; }

bool is_flipped(const float n[3], const float c[3]) {
    float stored_length_sq = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    return stored_length_sq > 1e-10f && n[0] * c[0] + n[1] * c[1] + n[2] * c[2] < 0.0f;
}

// One pass over the triangles: the flipped and degenerate counts, and the
// three edges (p1, p0), (p2, p1), (p0, p2) of every other triangle between
// numbered corners. False when a corner has no key (the caller then tries
// FullPoints).
template <class Points>
bool collect_edges(const Model& model, const Points& points, MeshQuality& quality,
                   std::vector<NumberedEdge>& edges, uint32_t& corner_count) {
    quality = MeshQuality{};
    edges.resize(3 * model.tris.size());
    std::size_t edge_count = 0;
    PointNumbers<Points> numbers(model.tris.size() / 2);
    // Corners are numbered in blocks whose table slots are fetched ahead:
    // neighbouring corners of a mesh land in scattered slots.
    constexpr std::size_t kBlock = 32;
    typename Points::Key keys[3 * kBlock];
    for (std::size_t first = 0; first < model.tris.size(); first += kBlock) {
        std::size_t last = std::min(first + kBlock, model.tris.size());
        std::size_t queued = 0;
        for (std::size_t index = first; index < last; ++index) {
            const Triangle& tri = model.tris[index];
            float c[3];
            triangle_winding_normal(tri.p0, tri.p1, tri.p2, c);
            if (is_degenerate(c)) {
                ++quality.degenerate_tris;
                continue;
            }
            if (is_flipped(tri.normal, c)) {
                ++quality.flipped_normals;
            }
            if (!points.key(tri.p0, keys[queued]) || !points.key(tri.p1, keys[queued + 1]) ||
                !points.key(tri.p2, keys[queued + 2])) {
                return false;
            }
            queued += 3;
        }
        for (std::size_t i = 0; i < queued; ++i) {
            // Called here, not in a helper: GCC drops a prefetch whose helper
            // it judges free of side effects.
            __builtin_prefetch(numbers.home_address(keys[i]));
        }
        for (std::size_t i = 0; i < queued; i += 3) {
            uint32_t n0 = numbers.number(keys[i]);
            uint32_t n1 = numbers.number(keys[i + 1]);
            uint32_t n2 = numbers.number(keys[i + 2]);
            edges[edge_count++] = numbered_edge(n1, n0);
            edges[edge_count++] = numbered_edge(n2, n1);
            edges[edge_count++] = numbered_edge(n0, n2);
        }
    }
    edges.resize(edge_count);
    corner_count = numbers.count();
    return true;
}

// Distinct edges used other than exactly twice. The edges are grouped by
// their lower corner (a counting sort); within a group each higher corner's
// uses are tallied (saturating at 3, as only "twice" matters), then read and
// cleared.
int32_t count_not_shared_by_two(const std::vector<NumberedEdge>& edges, uint32_t corner_count) {
    std::vector<uint32_t> group_end(static_cast<std::size_t>(corner_count) + 1, 0);
    for (const NumberedEdge& edge : edges) {
        ++group_end[edge.low + 1];
    }
    for (uint32_t corner = 0; corner < corner_count; ++corner) {
        group_end[corner + 1] += group_end[corner];
    }
    // group_end[c] is now where the group of c starts; filling moves it to
    // the end of that group.
    std::vector<uint32_t> partners(edges.size());
    for (const NumberedEdge& edge : edges) {
        partners[group_end[edge.low]++] = edge.high;
    }
    std::vector<uint8_t> uses(corner_count, 0);
    int32_t count = 0;
    uint32_t start = 0;
    for (uint32_t corner = 0; corner < corner_count; ++corner) {
        uint32_t end = group_end[corner];
        for (uint32_t i = start; i < end; ++i) {
            uint8_t& tally = uses[partners[i]];
            tally = static_cast<uint8_t>(tally + (tally < 3 ? 1 : 0));
        }
        for (uint32_t i = start; i < end; ++i) {
            uint8_t& tally = uses[partners[i]];
            count += tally != 0 && tally != 2 ? 1 : 0;
            tally = 0;
        }
        start = end;
    }
    return count;
}

MeshQuality measure_quality(const Model& model) {
    MeshQuality quality;
    std::vector<NumberedEdge> edges;
    uint32_t corner_count = 0;
    PackedPoints packed;
    if (!packed.prepare(model) || !collect_edges(model, packed, quality, edges, corner_count)) {
        collect_edges(model, FullPoints{}, quality, edges, corner_count);
    }
    quality.non_manifold_edges = count_not_shared_by_two(edges, corner_count);
    return quality;
}

typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

float axis_scale(float low, float high) {
    float range = high - low;
    return range < 1e-6f ? 4.0f : 4.0f / range;
}

// x, y, z of a corner in lanes 0 to 2; lane 3 is whatever follows in the
// triangle and is never used.
Float4 load_point(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bit of the cell a sample falls into. Per axis the cell is the position
// truncated and clamped to 0..3, counted here as thresholds passed, so that
// NaN, which passes none, falls into cell 0.
uint64_t cell_bit(Float4 sample, Float4 minimum, Float4 scale) {
    Float4 position = (sample - minimum) * scale;
    Int4 cell = -((position >= 1.0f) + (position >= 2.0f) + (position >= 3.0f));
    return uint64_t{1} << (cell[0] + 4 * cell[1] + 16 * cell[2]);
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
    MeshQuality quality;
    try {
        quality = measure_quality(model);
    } catch (const std::bad_alloc&) {
        return;
    }
    *non_manifold_edges = quality.non_manifold_edges;
    *flipped_normals = quality.flipped_normals;
    *degenerate_tris = quality.degenerate_tris;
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
    const Float4 minimum = {model.min_x, model.min_y, model.min_z, 0.0f};
    const Float4 scale = {axis_scale(model.min_x, model.max_x),
                          axis_scale(model.min_y, model.max_y),
                          axis_scale(model.min_z, model.max_z), 0.0f};
    const Float4 half = {0.5f, 0.5f, 0.5f, 0.5f};
    uint64_t mask = 0;
    for (const Triangle& tri : model.tris) {
        Float4 p0 = load_point(tri.p0), p1 = load_point(tri.p1), p2 = load_point(tri.p2);
        mask |= cell_bit(p0, minimum, scale) | cell_bit(p1, minimum, scale) |
                cell_bit(p2, minimum, scale) | cell_bit((p0 + p1) * half, minimum, scale) |
                cell_bit((p1 + p2) * half, minimum, scale) |
                cell_bit((p0 + p2) * half, minimum, scale);
    }
    return mask;
}

}  // namespace renderers
