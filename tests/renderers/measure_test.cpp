/*
 * Checks mesh quality counts and the 64-bit voxel mask in two ways: against small meshes with
 * results worked out by hand, and against slower reference versions run on random meshes. Meshes
 * are built as triangle lists, and model_of turns each list into the Model that the measuring
 * functions take. The random tests use fixed seeds, so a failure repeats on the same standard
 * library. Each random test passes one generator through all its draws, so adding, removing or
 * reordering a draw changes the meshes that come after it.
 */
#include "renderers/measure.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include "renderers/mesh_fixtures.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

// Cases fill this by position, so {3, 1, 0} means three non-manifold edges, one flipped normal and
// no degenerate triangle. Changing the field order would silently change what the tables expect.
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
    // Each of the six edges belongs to two faces, so no edge counts as non-manifold. The slanted
    // face stores {1, 1, 1}, which is not unit length; the flip test in reference_counts needs
    // just the sign of the dot product.
    std::vector<float> a = {0, 0, 0}, b = {1, 0, 0}, c = {0, 1, 0}, d = {0, 0, 1};
    return {tri(a, c, b, {0, 0, -1}), tri(a, b, d, {0, -1, 0}), tri(a, d, c, {-1, 0, 0}),
            tri(b, c, d, {1, 1, 1})};
}

TEST(MeshQualityTest, Counts) {
    // Each value of y gives two triangles sharing one edge, walked in opposite directions. That
    // leaves four edges used once per side, 8 in all. If the two shared edges were merged into
    // one, it would have four uses and the count would be 9.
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
    // An edge counts as non-manifold unless exactly two triangles use it. Two joined triangles
    // have five edges, one used twice, which gives 4; three triangles on one edge give that edge
    // plus six outer ones, 7. Degenerate triangles add no edges, hence {0, 0, 1}. In the quantum
    // case 0.00004 times 10,000 is 0.4, which truncates to 0, so that corner matches the origin.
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

// The counts by their plain definition: quantised endpoints (coordinate
// times 10,000, truncated; NaN and far-out values as the lowest 64-bit
// value), edges as ordered endpoint pairs in a map.
Counts reference_counts(const std::vector<Triangle>& tris) {
    using Point = std::array<int64_t, 3>;
    auto quantise = [](const float p[3]) {
        Point q;
        for (int axis = 0; axis < 3; ++axis) {
            // Truncation goes towards zero, so -0.00004 and 0.00004 both become 0.
            float scaled = p[axis] * 10000.0f;
            // The range is tested before the cast because converting NaN or an out-of-range float
            // to an integer is undefined. NaN fails both comparisons and so takes INT64_MIN. The
            // upper bound is strict because 2^63 is one more than int64_t can hold.
            q[axis] =
                scaled >= -0x1p63f && scaled < 0x1p63f ? static_cast<int64_t>(scaled) : INT64_MIN;
        }
        return q;
    };
    Counts counts{0, 0, 0};
    std::map<std::pair<Point, Point>, int> uses;
    for (const Triangle& t : tris) {
        float c[3];
        triangle_winding_normal(t.p0, t.p1, t.p2, c);
        // A degenerate triangle is left out of both the flip count and the edge map. If the
        // squared length is NaN the comparison is false, so such a triangle still has its edges
        // counted.
        if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] < 1e-10f) {
            ++counts.degenerate;
            continue;
        }
        const float* n = t.normal;
        if (n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 1e-10f &&
            n[0] * c[0] + n[1] * c[1] + n[2] * c[2] < 0.0f) {
            ++counts.flipped;
        }
        const Point q[3] = {quantise(t.p0), quantise(t.p1), quantise(t.p2)};
        for (int e = 0; e < 3; ++e) {
            // Ordering the endpoints gives an edge the same key in either direction. std::minmax
            // returns references into q, and the map key copies the points, so the entries outlive
            // this triangle. An edge whose two ends quantise to one point is counted like any
            // other.
            ++uses[std::minmax(q[(e + 1) % 3], q[e])];
        }
    }
    for (const auto& [edge, count] : uses) {
        // Both open edges, used once, and edges with three or more uses add one each, however many
        // uses they have.
        counts.non_manifold += count != 2 ? 1 : 0;
    }
    return counts;
}

// Random triangles over a small pool of corners, so that edges are used
// once, twice or many times, with random stored normals (some zero).
std::vector<Triangle> random_mesh(std::mt19937& random,
                                  const std::vector<std::array<float, 3>>& pool, int triangles) {
    // Both bounds are inclusive, hence the minus one. The pool must not be empty, or size() - 1
    // would wrap round to a huge index.
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> sign(-1, 1);
    std::vector<Triangle> tris;
    for (int i = 0; i < triangles; ++i) {
        Triangle t{};
        for (float* corner : {t.p0, t.p1, t.p2}) {
            // Corners are drawn independently, so a triangle can get the same corner twice and
            // become degenerate.
            const std::array<float, 3>& p = pool[pick(random)];
            std::copy(p.begin(), p.end(), corner);
        }
        // The y component is never drawn. Both draws are zero about one time in nine, which covers
        // triangles without a stored normal.
        t.normal[0] = static_cast<float>(sign(random));
        t.normal[2] = static_cast<float>(sign(random));
        tris.push_back(t);
    }
    return tris;
}

TEST(MeshQualityTest, AgreesWithPlainEdgeCounting) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Extra corners come first and the random ones are added after them, each coordinate lying
    // within scale of zero.
    auto pool_of = [&](int size, float scale, std::vector<std::array<float, 3>> extra) {
        std::vector<std::array<float, 3>> pool = std::move(extra);
        for (int i = 0; i < size; ++i) {
            pool.push_back({unit(random) * scale, unit(random) * scale, unit(random) * scale});
        }
        return pool;
    };
    const float nan = NAN, inf = INFINITY;
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> pool;
    };
    // The pools aim at the limits of quantising. A coordinate of 2e15 scales to 2e19, past the
    // 64-bit range, while 5e5 scales to 5e9, which fits 64 bits but not 32. The corner at -5
    // checks that NaN is not mistaken for the lowest finite coordinate.
    const Case cases[] = {
        {"small model", pool_of(30, 10.0f, {})},
        {"corners closer than the quantum", pool_of(8, 1.0f,
                                                    {{0.5f, 0.5f, 0.5f},
                                                     {0.50002f, 0.5f, 0.50004f},
                                                     {-0.00004f, 0, 0},
                                                     {0.00004f, 0, 0}})},
        {"mirror images",
         {{1.5f, 11.9451f, 4.4f},
          {1.5f, -11.9451f, 4.4f},
          {8.3f, 10.9f, 4.4f},
          {8.3f, -10.9f, 4.4f},
          {7, 14.3f, 3.9f},
          {7, -14.3f, 3.9f}}},
        {"not finite corners, beside the lowest finite one",
         pool_of(
             12, 5.0f,
             {{nan, 1, 2}, {-5, 1, 2}, {1, nan, 2}, {inf, 0, 0}, {-inf, 0, 0}, {nan, nan, nan}})},
        {"coordinates beyond the 64-bit quantum range",
         pool_of(10, 1.0f, {{2e15f, 0, 0}, {-3e18f, 1, 1}, {1e30f, 5, 5}})},
        {"large model", pool_of(40, 5e5f, {})},
    };
    for (const Case& c : cases) {
        // Few triangles leave most edges used once, while many reuse them heavily: the six
        // mirror-image corners allow at most 15 distinct edges for 400 triangles.
        for (int triangles : {1, 7, 60, 400}) {
            std::vector<Triangle> tris = random_mesh(random, c.pool, triangles);
            Counts got = counts_of(tris);
            Counts want = reference_counts(tris);
            EXPECT_EQ(got.non_manifold, want.non_manifold) << c.name << ", " << triangles;
            EXPECT_EQ(got.flipped, want.flipped) << c.name << ", " << triangles;
            EXPECT_EQ(got.degenerate, want.degenerate) << c.name << ", " << triangles;
        }
    }
    // A box that does not cover the corners changes nothing either.
    std::vector<Triangle> tris = random_mesh(random, cases[0].pool, 200);
    Model narrow = model_of(tris);
    // The box shrinks to zero width in x and y, while z keeps the bounds set by model_of.
    narrow.min_x = narrow.max_x = narrow.min_y = narrow.max_y = 0.5f;
    MeshQuality got = analyze_mesh_quality(narrow);
    EXPECT_EQ(got.non_manifold_edges, reference_counts(tris).non_manifold);
}

TEST(MeshQualityTest, SkippedAbove500000Triangles) {
    // The stored normal opposes the winding in each copy, so a full analysis would report every
    // triangle as flipped. Zeros therefore show that the mesh was skipped.
    std::vector<Triangle> broken(500'001, tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}));
    Counts over = counts_of(broken);
    EXPECT_EQ(over.non_manifold, 0);
    EXPECT_EQ(over.flipped, 0);
    // Exactly 500,000 triangles are still analysed, which fixes the limit as inclusive.
    broken.pop_back();
    EXPECT_EQ(counts_of(broken).flipped, 500'000);
}

TEST(MeshQualityTest, EmptyModelGivesZeros) {
    Model model;
    model_init(model);
    // Starting from 9 shows that the outputs are written even when there are no triangles.
    int32_t a = 9, b = 9, c = 9;
    analyze_mesh_quality(model, &a, &b, &c);
    EXPECT_EQ(a + b + c, 0);
}

uint64_t bits(std::initializer_list<int> numbers) {
    uint64_t mask = 0;
    for (int n : numbers) {
        // The one must be 64 bits wide, since cell numbers reach 63 and shifting a plain int that
        // far is undefined.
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
    // Cell numbers are x + 4y + 16z, each from 0 to 3, and a triangle marks its three corners and
    // three edge midpoints. The single triangle marks corners 0, 3 and 12 and midpoints 2, 10 and
    // 8, and those bits sum to 5389. In the NaN case the midpoint (2, 2, 2) gives 2 + 8 + 32 = 42,
    // and the NaN corner gives 0 + 12 + 48 = 60.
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

// The mask by the plain rule, one sample at a time.
uint64_t reference_mask(const Model& model) {
    const float lows[3] = {model.min_x, model.min_y, model.min_z};
    const float highs[3] = {model.max_x, model.max_y, model.max_z};
    float scale[3];
    for (int axis = 0; axis < 3; ++axis) {
        float range = highs[axis] - lows[axis];
        // A flat axis would otherwise divide by zero. With a scale of 4, points on it stay near
        // position 0 and land in cell 0.
        scale[axis] = range < 1e-6f ? 4.0f : 4.0f / range;
    }
    uint64_t mask = 0;
    for (const Triangle& t : model.tris) {
        const float* corners[3] = {t.p0, t.p1, t.p2};
        std::vector<std::array<float, 3>> samples;
        for (const float* c : corners) {
            samples.push_back({c[0], c[1], c[2]});
        }
        for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}}) {
            samples.push_back({(corners[a][0] + corners[b][0]) * 0.5f,
                               (corners[a][1] + corners[b][1]) * 0.5f,
                               (corners[a][2] + corners[b][2]) * 0.5f});
        }
        for (const auto& sample : samples) {
            int cell[3];
            for (int axis = 0; axis < 3; ++axis) {
                float position = (sample[axis] - lows[axis]) * scale[axis];
                // Comparisons replace a cast so that NaN, which fails them, falls into cell 0. A
                // point on the upper face has position 4 and is held in cell 3.
                cell[axis] =
                    position >= 1.0f ? (position >= 2.0f ? (position >= 3.0f ? 3 : 2) : 1) : 0;
            }
            mask |= uint64_t{1} << (cell[0] + 4 * cell[1] + 16 * cell[2]);
        }
    }
    return mask;
}

TEST(VoxelGridTest, AgreesWithThePlainRule) {
    std::mt19937 random(21);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    for (int count : {1, 2, 3, 5, 9, 40}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<Triangle> tris;
            for (int i = 0; i < count; ++i) {
                Triangle t{};
                for (float* corner : {t.p0, t.p1, t.p2}) {
                    for (int axis = 0; axis < 3; ++axis) {
                        corner[axis] = coordinate(random);
                    }
                }
                // Of the 20 rounds, four put NaN into p1 of each triangle, four flatten the y axis
                // and the rest stay plain. The NaN also spreads to the two midpoints next to p1,
                // so three of the six samples land in layer 0.
                if (round % 5 == 1) {
                    t.p1[2] = NAN;
                }
                if (round % 5 == 2) {
                    t.p0[1] = t.p1[1] = t.p2[1] = 1.5f;  // a flat axis
                }
                tris.push_back(t);
            }
            Model model = model_of(tris);
            EXPECT_EQ(compute_voxel_grid(model), reference_mask(model)) << count << " " << round;
        }
    }
}

}  // namespace
