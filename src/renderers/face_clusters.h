// Grouping a mesh's triangles into flat faces (clusters of near-parallel,
// near-coplanar triangles) for auto-orientation. Each triangle joins the
// first cluster, in creation order, whose normal and plane it fits.
#pragma once

#include <cstdint>
#include <vector>

#include "renderers/mesh.h"

namespace renderers {

constexpr int MAX_FACE_CLUSTERS = 8192;

struct FaceCluster {
    float normal[3];           // first triangle's unit normal; averaged afterwards
    float weighted_normal[3];  // sum of unit normals scaled by triangle area
    float offset;              // first triangle's plane offset: p0 . normal
    float area;                // summed triangle area
    int32_t is_support;        // the plane is the mesh's extreme plane along normal
};

// How a triangle finds its cluster. Both give the same clusters: `indexed`
// looks only at clusters filed under the triangle's normal and offset cell,
// `linear` compares with every cluster in turn.
enum class ClusterSearch { indexed, linear };

// Clusters the model's triangles in list order: a triangle of area below
// 1e-10 (or not finite) takes no part; one that fits no cluster starts a new
// one while fewer than MAX_FACE_CLUSTERS exist. A triangle fits a cluster when
// the normals' dot product is above 0.98 and the offsets differ by less than
// plane_tolerance. Returns false when memory runs out.
bool cluster_faces(const Model& model, float plane_tolerance, ClusterSearch search,
                   std::vector<FaceCluster>& clusters);

}  // namespace renderers
