// Figures about a mesh beyond its counts and box: three mesh-error counts and
// `voxel_grid`, a 64-bit occupancy mask of a 4 x 4 x 4 grid over the bounding
// box (bit x + 4*y + 16*z for cell (x, y, z) from the minimum corner). Both
// only read the model.
#pragma once

#include <cstdint>

#include "renderers/mesh.h"

namespace renderers {

// Above this many triangles the quality analysis is skipped (counts 0).
constexpr int32_t QUALITY_TRIANGLE_LIMIT = 500'000;

struct MeshQuality {
    int32_t non_manifold_edges = 0;  // edges not used exactly twice
    int32_t flipped_normals = 0;     // stored normal against the winding
    int32_t degenerate_tris = 0;     // winding normal of (near) zero length
};

// All counts 0 for an empty model, one above QUALITY_TRIANGLE_LIMIT, or when
// the edge table cannot be allocated. Edges are identified by the corners
// quantised to 1/10,000.
void analyze_mesh_quality(const Model& model, int32_t* non_manifold_edges, int32_t* flipped_normals,
                          int32_t* degenerate_tris);
MeshQuality analyze_mesh_quality(const Model& model);

// The occupancy mask of the corners and edge midpoints; 0 for an empty model.
uint64_t compute_voxel_grid(const Model& model);

}  // namespace renderers
