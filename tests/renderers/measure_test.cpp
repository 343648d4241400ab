#include "renderers/measure.h"

#include <gtest/gtest.h>

#include <cmath>

#include "render_test_support.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

struct Counts {
    int non_manifold;
    int flipped;
    int degenerate;
};

Counts counts_of(const std::vector<Triangle>& tris) {
    MeshQuality q = analyze_mesh_quality(model_of(tris));
    return {q.non_manifold_edges, q.flipped_normals, q.degenerate_tris};
}

// A closed tetrahedron, wound outwards, with matching normals.
std::vector<Triangle> tetrahedron() {
    std::vector<float> a = {0, 0, 0}, b = {1, 0, 0}, c = {0, 1, 0}, d = {0, 0, 1};
    return {tri(a, c, b, {0, 0, -1}), tri(a, b, d, {0, -1, 0}), tri(a, d, c, {-1, 0, 0}),
            tri(b, c, d, {1, 1, 1})};
}

TEST(MeshQualityTest, Counts) {
    std::vector<Triangle> mirrored;
    // Mirror-image pairs of edges (y against -y) fold to the same FNV key;
    // they are still different edges.
    for (float y : {11.9451f, -11.9451f}) {
        mirrored.push_back(
            tri({6.8965f, y, 4.4022f}, {8.3966f, y * 0.9161f, 4.4022f}, {7, y * 1.2f, 3.9f}));
        mirrored.push_back(
            tri({8.3966f, y * 0.9161f, 4.4022f}, {6.8965f, y, 4.4022f}, {8, y * 0.5f, 5}));
    }
    struct Case {
        const char* name;
        std::vector<Triangle> tris;
        Counts expected;
    };
    const Case cases[] = {
        {"single triangle", {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1})}, {3, 0, 0}},
        {"single triangle, normal against winding",
         {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1})},
         {3, 1, 0}},
        {"zero stored normal is never flipped",
         {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0})},
         {3, 0, 0}},
        {"two triangles sharing an edge",
         {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}),
          tri({1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1})},
         {4, 0, 0}},
        {"closed tetrahedron", tetrahedron(), {0, 0, 0}},
        {"edge shared by three triangles",
         {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), tri({1, 0, 0}, {0, 0, 0}, {0, -1, 0}),
          tri({0, 0, 0}, {1, 0, 0}, {0, 0, 1})},
         {7, 0, 0}},
        {"coinciding corners", {tri({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, -1})}, {0, 0, 1}},
        {"corners closer than the quantum are one point",
         {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), tri({1, 0, 0}, {0.00004f, 0, 0}, {0, -1, 0})},
         {4, 0, 0}},
        {"mirror-image edges", mirrored, {8, 0, 0}},
    };
    for (const Case& c : cases) {
        Counts got = counts_of(c.tris);
        EXPECT_EQ(got.non_manifold, c.expected.non_manifold) << c.name;
        EXPECT_EQ(got.flipped, c.expected.flipped) << c.name;
        EXPECT_EQ(got.degenerate, c.expected.degenerate) << c.name;
    }
}

TEST(MeshQualityTest, SkippedAbove500000Triangles) {
    std::vector<Triangle> broken(500'001, tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}));
    Counts over = counts_of(broken);
    EXPECT_EQ(over.non_manifold, 0);
    EXPECT_EQ(over.flipped, 0);
    broken.pop_back();
    EXPECT_EQ(counts_of(broken).flipped, 500'000);
}

TEST(MeshQualityTest, EmptyModelGivesZeros) {
    Model model;
    model_init(model);
    int32_t a = 9, b = 9, c = 9;
    analyze_mesh_quality(model, &a, &b, &c);
    EXPECT_EQ(a + b + c, 0);
}

uint64_t bits(std::initializer_list<int> numbers) {
    uint64_t mask = 0;
    for (int n : numbers) {
        mask |= uint64_t{1} << n;
    }
    return mask;
}

TEST(VoxelGridTest, Masks) {
    struct Case {
        const char* name;
        std::vector<Triangle> tris;
        uint64_t mask;
    };
    const Case cases[] = {
        {"single triangle", {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})}, 5389},
        {"opposite corners of the box",
         {tri({0, 0, 0}, {0, 0, 0}, {0, 0, 0}), tri({4, 4, 4}, {4, 4, 4}, {4, 4, 4})},
         bits({0, 63})},
        {"square in the plane z = 5: corners and edge midpoints, layer 0 only",
         {tri({0, 0, 5}, {3, 0, 5}, {3, 3, 5}), tri({0, 0, 5}, {3, 3, 5}, {0, 3, 5})},
         bits({0, 3, 15, 12, 2, 11, 10, 14, 8})},
        {"a NaN coordinate falls into cell 0 of its axis",
         {tri({0, 0, 0}, {4, 4, 4}, {4, 4, 4}), tri({NAN, 4, 4}, {4, 4, 4}, {4, 4, 4})},
         bits({0, 42, 60, 63})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_voxel_grid(model_of(c.tris)), c.mask) << c.name;
    }
    Model empty;
    model_init(empty);
    EXPECT_EQ(compute_voxel_grid(empty), 0u);
}

}  // namespace
