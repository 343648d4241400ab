#include "renderers/face_clusters.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "renderers/float4.h"

namespace renderers {

namespace {

// Four lanes of single precision; each lane gives the bits of the scalar
// expression (IEEE operations in the same order, no fused multiply-add).
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef uint32_t Bits4 __attribute__((vector_size(16)));

Float4 load(const float values[4]) {
    Float4 v;
    std::memcpy(&v, values, sizeof v);
    return v;
}

Float4 lane_abs(Float4 v) {
    return reinterpret_cast<Float4>(reinterpret_cast<Bits4>(v) & 0x7FFFFFFFu);
}

// A triangle's unit normal u and plane offset d = p0 . u, with its area.
struct TrianglePlane {
    float u[3];
    float d;
    float area;
};

bool triangle_plane(const Triangle& tri, TrianglePlane& plane) {
    float c[3];
    triangle_winding_normal(tri.p0, tri.p1, tri.p2, c);
    float area = 0.5f * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    // NaN or infinite areas come from non-finite or absurdly large corners;
    // such a triangle would give a cluster without a usable normal.
    if (!(area >= 1e-10f) || std::isinf(area)) {
        return false;
    }
    float scale = 1.0f / (2.0f * area);
    plane.u[0] = c[0] * scale;
    plane.u[1] = c[1] * scale;
    plane.u[2] = c[2] * scale;
    plane.d = tri.p0[0] * plane.u[0] + tri.p0[1] * plane.u[1] + tri.p0[2] * plane.u[2];
    plane.area = area;
    return true;
}

bool cluster_takes(const FaceCluster& cluster, const TrianglePlane& plane, float tolerance) {
    const float* n = cluster.normal;
    float dot = n[0] * plane.u[0] + n[1] * plane.u[1] + n[2] * plane.u[2];
    return dot > 0.98f && std::fabs(cluster.offset - plane.d) < tolerance;
}

int find_linear(const std::vector<FaceCluster>& clusters, const TrianglePlane& plane,
                float tolerance) {
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        if (cluster_takes(clusters[i], plane, tolerance)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

double squared_length(const float v[3]) {
    double x = v[0], y = v[1], z = v[2];
    return x * x + y * y + z * z;
}

// Largest integer not above value (value well inside the 64-bit range).
int64_t floor_to_int(double value) {
    int64_t truncated = static_cast<int64_t>(value);
    return value < static_cast<double>(truncated) ? truncated - 1 : truncated;
}

// Files every cluster under the cells of (normal, offset) space whose points
// it can take, so that a triangle needs to look at one cell only. Normal
// space is cut into cubes of kNormalCell, offsets into steps of
// kOffsetCellFactor plane tolerances. Only triangles whose unit normal has a
// squared length within 0.001 of 1 are looked up here; the others, every
// triangle once a cluster could not be filed, and all of them when the index
// is disabled, are compared with every cluster. Whenever the index answers, a
// full comparison in creation order would answer the same.
class ClusterIndex {
  public:
    ClusterIndex(float tolerance, bool enabled)
        : tolerance_(tolerance),
          inverse_cell_(1.0 / (kOffsetCellFactor * static_cast<double>(tolerance))) {
        complete_ =
            enabled && std::isfinite(tolerance) && tolerance > 0.0f && std::isfinite(inverse_cell_);
    }

    // Where a triangle's search will look: its cell, when the index can
    // answer for it.
    struct Query {
        bool indexed;
        uint64_t key;
    };

    Query locate(const TrianglePlane& plane) const {
        int64_t offset_cell;
        if (!complete_ || !eligible_normal(plane.u) || !offset_cell_of(plane.d, offset_cell)) {
            return {false, 0};
        }
        return {true, key(normal_cell(plane.u[0]), normal_cell(plane.u[1]), normal_cell(plane.u[2]),
                          offset_cell)};
    }

    // The table slot a lookup of the key starts at, to be fetched ahead.
    const void* home_address(const Query& query) const {
        return cells_.empty() ? nullptr : &cells_[slot_of(query.key)];
    }

    // The first cluster, in creation order, that takes the triangle, or -1.
    int find(const std::vector<FaceCluster>& clusters, const TrianglePlane& plane,
             const Query& query) const {
        if (!complete_ || !query.indexed) {
            return find_linear(clusters, plane, tolerance_);
        }
        const Cell* cell = lookup(query.key);
        if (cell == nullptr) {
            return -1;
        }
        const Float4 ux = splat(plane.u[0]), uy = splat(plane.u[1]), uz = splat(plane.u[2]);
        const Float4 d = splat(plane.d), tolerance = splat(tolerance_);
        for (uint32_t index = cell->first;; index = info_[index].next) {
            const Chunk& chunk = chunks_[index];
            // Four entries at once, each lane the single-precision test of
            // cluster_takes.
            Float4 dot = (load(chunk.nx) * ux + load(chunk.ny) * uy) + load(chunk.nz) * uz;
            Int4 takes = (dot > 0.98f) & (lane_abs(load(chunk.offset) - d) < tolerance);
            int lanes = _mm_movemask_ps(reinterpret_cast<__m128>(takes));
            if (lanes != 0) {
                return info_[index].id[__builtin_ctz(static_cast<unsigned>(lanes))];
            }
            if (index == cell->last) {
                return -1;
            }
        }
    }

    void add(const FaceCluster& cluster, int32_t id) {
        if (!complete_) {
            return;
        }
        const float* n = cluster.normal;
        if (std::isnan(n[0]) || std::isnan(n[1]) || std::isnan(n[2]) ||
            std::isnan(cluster.offset) || std::isinf(cluster.offset)) {
            return;  // compares false with everything: can never take a triangle
        }
        double length_sq = squared_length(n);
        if (length_sq < kMinMatchingLengthSq) {
            return;  // too short to reach a dot product of 0.98 with a unit normal
        }
        int64_t offset_low, offset_high;
        if (length_sq > kShellHigh || !offset_range(cluster.offset, offset_low, offset_high)) {
            complete_ = false;
            return;
        }
        Entry entry = {{n[0], n[1], n[2]}, cluster.offset, id};
        int low[3], high[3];
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] =
                clamp_cell(static_cast<int>(floor_to_int((n[axis] - kRadius) * kCellsPerUnit)));
            high[axis] =
                clamp_cell(static_cast<int>(floor_to_int((n[axis] + kRadius) * kCellsPerUnit)));
        }
        for (int ix = low[0]; ix <= high[0]; ++ix) {
            for (int iy = low[1]; iy <= high[1]; ++iy) {
                for (int iz = low[2]; iz <= high[2]; ++iz) {
                    if (!cell_can_match(n, ix, iy, iz)) {
                        continue;
                    }
                    for (int64_t io = offset_low; io <= offset_high; ++io) {
                        file(key(ix, iy, iz, io), entry);
                    }
                }
            }
        }
    }

  private:
    struct Entry {
        float normal[3];
        float offset;
        int32_t id;
    };

    // Up to four entries of a cell, lane by lane, in creation order, in one
    // cache line; unused lanes hold a NaN offset, which takes nothing. A
    // cell's chunks form a list.
    struct alignas(64) Chunk {
        float nx[4], ny[4], nz[4], offset[4];
    };

    // Beside each chunk: the clusters of its lanes, the next chunk of the
    // cell and the lanes in use.
    struct ChunkInfo {
        int32_t id[4];
        uint32_t next;
        int32_t used;
    };

    struct Cell {
        uint64_t key = 0;  // 0: empty slot
        uint32_t first = 0;
        uint32_t last = 0;  // the chunk entries are added to
    };

    // A match means a float dot product above 0.98. For normals whose squared
    // lengths lie below kShellHigh that bounds their distance:
    // |n - u|^2 = |n|^2 + |u|^2 - 2 n.u < 2 * 1.001 - 1.96 + rounding < 0.205^2.
    static constexpr double kNormalCell = 0.5;
    // A power of two: multiplying by it gives the bits of dividing by the cell.
    static constexpr double kCellsPerUnit = 2.0;
    static_assert(kCellsPerUnit * kNormalCell == 1.0);
    static constexpr double kRadius = 0.205;
    static constexpr double kShellLow = 0.999;
    static constexpr double kShellHigh = 1.001;
    static constexpr double kMinMatchingLengthSq = 0.9;
    static constexpr int kMinCell = static_cast<int>(-1.0005 / kNormalCell) - 1;
    static constexpr int kMaxCell = static_cast<int>(1.0005 / kNormalCell);
    static constexpr double kOffsetCellFactor = 3.0;
    static constexpr double kMaxOffsetCells = 0x1p40;
    // Beyond float rounding of the offset difference (a relative 2^-24) and
    // double rounding of the cell positions.
    static constexpr double kOffsetSlack = 1.0001;
    static constexpr double kCellSlack = 0.01;

    static bool eligible_normal(const float u[3]) {
        double length_sq = squared_length(u);
        return length_sq >= kShellLow && length_sq <= kShellHigh;
    }

    static int normal_cell(float component) {
        return static_cast<int>(floor_to_int(component * kCellsPerUnit));
    }

    static int clamp_cell(int cell) {
        return cell < kMinCell ? kMinCell : (cell > kMaxCell ? kMaxCell : cell);
    }

    bool offset_cell_of(float d, int64_t& cell) const {
        double position = d * inverse_cell_;
        if (!(std::fabs(position) < kMaxOffsetCells)) {
            return false;
        }
        cell = floor_to_int(position);
        return true;
    }

    bool offset_range(float offset, int64_t& low, int64_t& high) const {
        double reach = static_cast<double>(tolerance_) * kOffsetSlack;
        double low_position = (offset - reach) * inverse_cell_ - kCellSlack;
        double high_position = (offset + reach) * inverse_cell_ + kCellSlack;
        if (!(std::fabs(low_position) < kMaxOffsetCells &&
              std::fabs(high_position) < kMaxOffsetCells)) {
            return false;
        }
        low = floor_to_int(low_position);
        high = floor_to_int(high_position);
        return true;
    }

    // The cell's cube comes within kRadius of n and meets the shell of
    // eligible unit normals.
    static bool cell_can_match(const float n[3], int ix, int iy, int iz) {
        const int cells[3] = {ix, iy, iz};
        double to_n = 0.0, nearest_origin = 0.0, farthest_origin = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            double low = cells[axis] * kNormalCell;
            double high = low + kNormalCell;
            double v = n[axis];
            double gap = v < low ? low - v : (v > high ? v - high : 0.0);
            to_n += gap * gap;
            double near = low > 0.0 ? low : (high < 0.0 ? -high : 0.0);
            nearest_origin += near * near;
            double far = std::max(std::fabs(low), std::fabs(high));
            farthest_origin += far * far;
        }
        constexpr double kMargin = 1e-6;
        return to_n < (kRadius + kMargin) * (kRadius + kMargin) &&
               nearest_origin <= kShellHigh + kMargin && farthest_origin >= kShellLow - kMargin;
    }

    static uint64_t key(int ix, int iy, int iz, int64_t io) {
        uint64_t offset_bits = static_cast<uint64_t>(io + (int64_t{1} << 41));
        return (uint64_t{1} << 63) | (offset_bits << 15) | (static_cast<uint64_t>(ix + 16) << 10) |
               (static_cast<uint64_t>(iy + 16) << 5) | static_cast<uint64_t>(iz + 16);
    }

    std::size_t slot_of(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
    }

    const Cell* lookup(uint64_t key) const {
        if (cells_.empty()) {
            return nullptr;
        }
        std::size_t mask = cells_.size() - 1;
        for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask) {
            if (cells_[slot].key == key) {
                return &cells_[slot];
            }
            if (cells_[slot].key == 0) {
                return nullptr;
            }
        }
    }

    void file(uint64_t key, const Entry& entry) {
        if (2 * (used_ + 1) > cells_.size()) {
            grow();
        }
        std::size_t mask = cells_.size() - 1;
        std::size_t slot = slot_of(key);
        while (cells_[slot].key != 0 && cells_[slot].key != key) {
            slot = (slot + 1) & mask;
        }
        Cell& cell = cells_[slot];
        if (cell.key == 0) {
            cell = {key, new_chunk(), 0};
            cell.last = cell.first;
            ++used_;
        } else if (info_[cell.last].used == 4) {
            uint32_t next = new_chunk();
            info_[cell.last].next = next;
            cell.last = next;
        }
        Chunk& chunk = chunks_[cell.last];
        ChunkInfo& info = info_[cell.last];
        int lane = info.used++;
        chunk.nx[lane] = entry.normal[0];
        chunk.ny[lane] = entry.normal[1];
        chunk.nz[lane] = entry.normal[2];
        chunk.offset[lane] = entry.offset;
        info.id[lane] = entry.id;
    }

    uint32_t new_chunk() {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        chunks_.push_back(Chunk{{}, {}, {}, {nan, nan, nan, nan}});
        info_.push_back(ChunkInfo{});
        return static_cast<uint32_t>(chunks_.size() - 1);
    }

    void grow() {
        std::vector<Cell> old = std::move(cells_);
        bits_ = old.empty() ? 10 : bits_ + 1;
        cells_ = std::vector<Cell>(std::size_t{1} << bits_);
        std::size_t mask = cells_.size() - 1;
        for (const Cell& cell : old) {
            if (cell.key == 0) {
                continue;
            }
            std::size_t slot = slot_of(cell.key);
            while (cells_[slot].key != 0) {
                slot = (slot + 1) & mask;
            }
            cells_[slot] = cell;
        }
    }

    float tolerance_;
    double inverse_cell_;
    bool complete_;
    int bits_ = 0;
    std::size_t used_ = 0;
    std::vector<Cell> cells_;
    std::vector<Chunk> chunks_;
    std::vector<ChunkInfo> info_;
};

void join_cluster(FaceCluster& cluster, const TrianglePlane& plane) {
    for (int axis = 0; axis < 3; ++axis) {
        cluster.weighted_normal[axis] += plane.u[axis] * plane.area;
    }
    cluster.area += plane.area;
}

FaceCluster new_cluster(const TrianglePlane& plane) {
    FaceCluster cluster;
    for (int axis = 0; axis < 3; ++axis) {
        cluster.normal[axis] = plane.u[axis];
        cluster.weighted_normal[axis] = plane.u[axis] * plane.area;
    }
    cluster.offset = plane.d;
    cluster.area = plane.area;
    cluster.is_support = 0;
    return cluster;
}

void add_triangle(const TrianglePlane& plane, int found, ClusterIndex& index,
                  std::vector<FaceCluster>& clusters) {
    if (found >= 0) {
        join_cluster(clusters[static_cast<std::size_t>(found)], plane);
    } else if (clusters.size() < MAX_FACE_CLUSTERS) {
        clusters.push_back(new_cluster(plane));
        index.add(clusters.back(), static_cast<int32_t>(clusters.size() - 1));
    }
}

}  // namespace

bool cluster_faces(const Model& model, float plane_tolerance, ClusterSearch search,
                   std::vector<FaceCluster>& clusters) {
    try {
        clusters.clear();
        clusters.reserve(MAX_FACE_CLUSTERS);
        ClusterIndex index(plane_tolerance, search == ClusterSearch::indexed);
        // Triangles are taken in blocks. The table slots of a block's cells
        // are fetched ahead, then every triangle of the block is looked up
        // before any joins a cluster, so that the lookups' memory accesses
        // overlap. A cluster found then is still the answer when the
        // triangle's turn comes: clusters only ever come after it in
        // creation order, and a cluster's normal and offset never change.
        // A triangle for which none was found is looked up again, as the
        // block's earlier triangles may have started one that takes it.
        constexpr std::size_t kBlock = 32;
        TrianglePlane planes[kBlock];
        ClusterIndex::Query queries[kBlock];
        int found[kBlock];
        bool usable[kBlock];
        for (std::size_t first = 0; first < model.tris.size(); first += kBlock) {
            std::size_t count = std::min(kBlock, model.tris.size() - first);
            for (std::size_t i = 0; i < count; ++i) {
                usable[i] = triangle_plane(model.tris[first + i], planes[i]);
                queries[i] = usable[i] ? index.locate(planes[i]) : ClusterIndex::Query{false, 0};
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (queries[i].indexed) {
                    __builtin_prefetch(index.home_address(queries[i]));
                }
            }
            for (std::size_t i = 0; i < count; ++i) {
                found[i] = usable[i] ? index.find(clusters, planes[i], queries[i]) : -1;
                if (found[i] >= 0) {
                    __builtin_prefetch(&clusters[static_cast<std::size_t>(found[i])]);
                }
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (usable[i]) {
                    int cluster =
                        found[i] >= 0 ? found[i] : index.find(clusters, planes[i], queries[i]);
                    add_triangle(planes[i], cluster, index, clusters);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace renderers
