/*
 * Runs the grouping of triangles into planar clusters and checks both its results and the
 * agreement of its two search modes. Each model, read from an STL file or generated from a fixed
 * seed, goes through clusters_of once per mode, and expect_same_clusters compares the two lists
 * byte by byte. Small hand-made triangles then pin down the exact areas, normals and offsets, and
 * a large random model pins down the limit on the number of clusters.
 */
#include "renderers/face_clusters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "../../bench/noisy_sphere.h"
#include "renderers/mesh_fixtures.h"
#include "renderers/stl_reader.h"
#include "support/test_files.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

// Tolerances are taken as fractions of this length, so that small and large models are tested at
// comparable coarseness.
float box_diagonal(const Model& model) {
    float dx = model.max_x - model.min_x, dy = model.max_y - model.min_y,
          dz = model.max_z - model.min_z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::vector<FaceCluster> clusters_of(const Model& model, float tolerance, ClusterSearch search) {
    std::vector<FaceCluster> clusters;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
    // a failed call still hands back the list.
    EXPECT_TRUE(cluster_faces(model, tolerance, search, clusters));
    return clusters;
}

// The index must never change the outcome: same clusters, same order, same
// bits in every field.
void expect_same_clusters(const Model& model, float tolerance, const std::string& name) {
    std::vector<FaceCluster> indexed = clusters_of(model, tolerance, ClusterSearch::indexed);
    std::vector<FaceCluster> linear = clusters_of(model, tolerance, ClusterSearch::linear);
    // Must come before memcmp, which reads the indexed list's length from both arrays.
    ASSERT_EQ(indexed.size(), linear.size()) << name;
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ here, while equal NaN
    // bits match.
    EXPECT_EQ(std::memcmp(indexed.data(), linear.data(), indexed.size() * sizeof(FaceCluster)), 0)
        << name;
}

Model random_soup(int count, float spread, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-spread, spread);
    std::vector<Triangle> tris;
    for (int i = 0; i < count; ++i) {
        // Zeroed first, so any field besides the corners is the same in each triangle.
        Triangle t{};
        for (float* p : {t.p0, t.p1, t.p2}) {
            for (int axis = 0; axis < 3; ++axis) {
                p[axis] = coordinate(random);
            }
        }
        tris.push_back(t);
    }
    return model_of(tris);
}

// Facets of a rough terrace: few normals, many nearby parallel planes.
Model terraces(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> step(0, 40);
    std::uniform_real_distribution<float> wobble(-0.02f, 0.02f);
    std::vector<Triangle> tris;
    for (int i = 0; i < count; ++i) {
        // Lays the facets on a grid 100 wide: facet 250 starts at x = 50, z = 2.
        float x = static_cast<float>(i % 100), z = static_cast<float>(i / 100);
        // One of 41 heights from 0 to 4, 0.1 apart. A wobble of at most 0.02 over an edge of
        // length 1 keeps the normals close to -y.
        float y = 0.1f * static_cast<float>(step(random));
        tris.push_back(
            tri({x, y, z}, {x + 1, y + wobble(random), z}, {x, y + wobble(random), z + 1}));
    }
    return model_of(tris);
}

TEST(FaceClustersTest, IndexedSearchGivesTheLinearClusters) {
    struct Case {
        std::string name;
        Model model;
    };
    std::vector<Case> cases;
    for (const char* file :
         {"bunny.stl", "torus.stl", "M3_hex_nut.stl", "box.stl", "pyramid.stl"}) {
        Model model;
        ASSERT_EQ(read_stl_file(test_support::real_file(file).c_str(), model), 0);
        cases.push_back({file, std::move(model)});
    }
    cases.push_back({"noisy sphere off the origin", bench::noisy_sphere(60'000, 0.02f, 20.0f)});
    cases.push_back({"noisy sphere at the origin", bench::noisy_sphere(60'000, 0.05f, 0.0f)});
    cases.push_back({"smooth sphere", bench::noisy_sphere(20'000, 0.0f, 3.0f)});
    cases.push_back({"random soup past the cluster limit", random_soup(20'000, 10.0f, 1)});
    cases.push_back({"terraces", terraces(20'000, 2)});
    for (const Case& c : cases) {
        float diagonal = box_diagonal(c.model);
        for (float factor : {0.01f, 0.001f, 0.2f}) {
            expect_same_clusters(c.model, factor * diagonal,
                                 c.name + " at " + std::to_string(factor));
        }
    }
}

TEST(FaceClustersTest, IndexedSearchHandlesToleranceExtremes) {
    Model soup = random_soup(3000, 5.0f, 3);
    // Zero, infinity and NaN leave no ordinary cell size or range to search by, yet both modes
    // must still agree.
    for (float tolerance : {0.0f, 1e-30f, 1e30f, INFINITY, NAN}) {
        expect_same_clusters(soup, tolerance, "tolerance " + std::to_string(tolerance));
    }
    // Floats near a million are 0.0625 apart, so a tolerance of 0.001 vanishes when added to such
    // a coordinate.
    Model far_away = random_soup(3000, 1e6f, 4);
    expect_same_clusters(far_away, 1e-3f, "coordinates a million times the tolerance");
}

TEST(FaceClustersTest, GroupsCoplanarTrianglesAndSkipsDegenerateOnes) {
    // Two unit squares in z = 0 (normal +z), one in z = 0 facing down, one in
    // z = 5, and a degenerate triangle.
    std::vector<Triangle> tris = {
        tri({0, 0, 0}, {1, 0, 0}, {1, 1, 0}), tri({0, 0, 0}, {1, 1, 0}, {0, 1, 0}),
        tri({0, 0, 0}, {1, 1, 0}, {1, 0, 0}), tri({0, 0, 5}, {1, 0, 5}, {1, 1, 5}),
        tri({2, 2, 2}, {2, 2, 2}, {3, 3, 3}), tri({3, 0, 0}, {4, 0, 0}, {4, 1, 0}),
    };
    std::vector<FaceCluster> clusters = clusters_of(model_of(tris), 0.1f, ClusterSearch::indexed);
    ASSERT_EQ(clusters.size(), 3u);
    // Triangles 0, 1 and 5 face up in z = 0 and add 0.5 each; the last joins although it touches
    // neither of the others.
    EXPECT_EQ(clusters[0].area, 1.5f);
    EXPECT_EQ(clusters[0].normal[2], 1.0f);
    EXPECT_EQ(clusters[0].weighted_normal[2], 1.5f);
    // The same plane facing down is a cluster of its own, so the direction of the normal counts
    // and not just the plane.
    EXPECT_EQ(clusters[1].normal[2], -1.0f);
    EXPECT_EQ(clusters[1].offset, 0.0f);
    EXPECT_EQ(clusters[2].offset, 5.0f);
    EXPECT_EQ(clusters[2].area, 0.5f);
}

TEST(FaceClustersTest, StopsCreatingClustersAt8192) {
    std::vector<FaceCluster> clusters =
        clusters_of(random_soup(12'000, 10.0f, 5), 0.01f, ClusterSearch::indexed);
    // Reaching the limit isn't a failure: clusters_of also expects the call to return true.
    EXPECT_EQ(clusters.size(), static_cast<std::size_t>(MAX_FACE_CLUSTERS));
}

}  // namespace
