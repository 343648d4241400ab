/*
 * Checks how a Model collects triangles and keeps its bounding box, and how vec3_normalize scales.
 * The tests call model_init first, then push triangles and read the count, the stored corners and
 * the six box values. The box follows finite corner coordinates only, so a model can hold
 * triangles and still count as empty. The three ways of pushing are held to the same result bit by
 * bit.
 */
#include "renderers/mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include "renderers/mesh_fixtures.h"

namespace {

using namespace renderers;
using render_test::tri;

TEST(MeshTest, NewModelIsEmptyWithInvertedBox) {
    Model model;
    ASSERT_EQ(model_init(model), 0);
    EXPECT_EQ(model.count(), 0);
    EXPECT_GE(model.tris.capacity(), 4096u);
    // The minimum starts at the largest float and the maximum at the lowest, so the first finite
    // corner replaces both.
    EXPECT_EQ(model.min_x, 3.4028235e38f);
    EXPECT_EQ(model.max_z, -3.4028235e38f);
    EXPECT_EQ(model.vertex_count, 0);
    EXPECT_EQ(model.is_binary, 0);
    EXPECT_TRUE(model_is_empty(model));
}

TEST(MeshTest, PushKeepsOrderAndWidensBoxByCornersOnly) {
    Model model;
    model_init(model);
    // The normal reaches further than the corners on every axis, so a box that took it in would
    // show 100, -100 or 50.
    model_push(model, tri({1, 2, 3}, {-1, 5, 0}, {4, -2, 7}, {100, -100, 50}));
    // Of the box values, this triangle moves only min_z, from 0 to -3.
    model_push(model, tri({0, 0, -3}, {0, 0, 0}, {0, 0, 0}));
    ASSERT_EQ(model.count(), 2);
    EXPECT_EQ(model.tris[0].p1[0], -1.0f);
    EXPECT_EQ(model.tris[0].normal[0], 100.0f);
    EXPECT_EQ(model.min_x, -1.0f);
    EXPECT_EQ(model.max_x, 4.0f);
    EXPECT_EQ(model.min_y, -2.0f);
    EXPECT_EQ(model.max_y, 5.0f);
    EXPECT_EQ(model.min_z, -3.0f);
    EXPECT_EQ(model.max_z, 7.0f);
    EXPECT_FALSE(model_is_empty(model));
}

TEST(MeshTest, GrowsPastTheFirstAllocation) {
    Model model;
    model_init(model);
    // Goes past the 4096 triangles for which a new model is sure to have room; earlier triangles
    // and the box must survive the growth.
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(model_push(model, tri({0, 0, static_cast<float>(i)}, {1, 0, 0}, {0, 1, 0})), 0);
    }
    EXPECT_EQ(model.count(), 10000);
    EXPECT_EQ(model.tris[9999].p0[2], 9999.0f);
    EXPECT_EQ(model.max_z, 9999.0f);
}

TEST(MeshTest, NonFiniteCoordinatesNeverMoveTheBox) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Model model;
    model_init(model);
    model_push(model, tri({nan, inf, -inf}, {1, 2, 3}, {1, 2, 3}));
    // NaN is unequal even to itself, so the stored value needs isnan. The triangle is kept as
    // given; only the box ignores such values.
    EXPECT_TRUE(std::isnan(model.tris[0].p0[0]));
    EXPECT_EQ(model.min_x, 1.0f);
    EXPECT_EQ(model.max_y, 2.0f);
    EXPECT_EQ(model.min_z, 3.0f);
}

// Appending many at once gives the model of appending one by one, box bits
// included: which of +0 and -0 stays is the one met first.
TEST(MeshTest, PushingManyEqualsPushingOneByOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The values include both zeros, which compare equal, the box's own start values, and 1e-40,
    // which is below the normal float range.
    const float values[] = {0.0f, -0.0f, 1.5f,          -2.25f,         nan,
                            inf,  -inf,  3.4028235e38f, -3.4028235e38f, 1e-40f};
    // The fixed seed gives the same meshes on each run with the same standard library, so a
    // failing round can be repeated.
    std::mt19937 random(4);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1);
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 1 to 7 triangles.
        std::vector<Triangle> tris(1 + round % 7);
        for (Triangle& t : tris) {
            for (float* corner : {t.p0, t.p1, t.p2, t.normal}) {
                for (int axis = 0; axis < 3; ++axis) {
                    corner[axis] = values[pick(random)];
                }
            }
        }
        Model one_by_one, all_at_once, each;
        model_init(one_by_one);
        model_init(all_at_once);
        model_init(each);
        for (const Triangle& t : tris) {
            ASSERT_EQ(model_push(one_by_one, t), 0);
        }
        ASSERT_EQ(model_push_all(all_at_once, tris.data(), tris.size()), 0);
        ASSERT_EQ(model_push_each(each, tris.size(), [&](std::size_t i) { return tris[i]; }), 0);
        for (const Model* other : {&all_at_once, &each}) {
            ASSERT_EQ(other->count(), one_by_one.count());
            // Bytes are compared because == would fail on equal NaNs and would let +0 pass for -0.
            EXPECT_EQ(std::memcmp(other->tris.data(), one_by_one.tris.data(),
                                  tris.size() * sizeof(Triangle)),
                      0);
            const float box[6] = {one_by_one.min_x, one_by_one.min_y, one_by_one.min_z,
                                  one_by_one.max_x, one_by_one.max_y, one_by_one.max_z};
            const float other_box[6] = {other->min_x, other->min_y, other->min_z,
                                        other->max_x, other->max_y, other->max_z};
            EXPECT_EQ(std::memcmp(box, other_box, sizeof box), 0) << round;
        }
    }
}

TEST(MeshTest, ModelWithoutAnyFiniteCornerCountsAsEmpty) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Model model;
    model_init(model);
    // The triangle is stored, so the count is 1, yet no axis of the box has received a value.
    model_push(model, tri({nan, nan, nan}, {inf, -inf, inf}, {nan, inf, nan}));
    EXPECT_EQ(model.count(), 1);
    EXPECT_TRUE(model_is_empty(model));

    // One axis without any finite value is enough: there is no box to frame.
    Model flat;
    model_init(flat);
    model_push(flat, tri({0, nan, 0}, {1, nan, 0}, {0, nan, 1}));
    EXPECT_TRUE(model_is_empty(flat));
}

TEST(MeshTest, TriangleLimitRefusesFurtherTriangles) {
    Model model;
    // Set before model_init, which must leave the limit alone while it resets the rest.
    model.triangle_limit = 3;
    model_init(model);
    EXPECT_EQ(model.triangle_limit, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(model_push(model, tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})), 0);
    }
    // A refused triangle must leave no trace: had its corner (5, 5, 5) reached the box, max_x
    // would be 5 instead of 1.
    EXPECT_EQ(model_push(model, tri({5, 5, 5}, {1, 0, 0}, {0, 1, 0})), -1);
    EXPECT_EQ(model.count(), 3);
    EXPECT_EQ(model.max_x, 1.0f);
}

TEST(MeshTest, Vec3NormalizeScalesByReciprocalLength) {
    struct Case {
        float in[3];
        float out[3];
    };
    // Results are compared exactly, so the expected values multiply by 1/5 as the code under test
    // does; dividing by 5 can round differently in the last bit.
    const Case cases[] = {
        {{3, 0, 4}, {3 * (1.0f / 5.0f), 0, 4 * (1.0f / 5.0f)}},
        {{0, 0, 0}, {0, 0, 0}},
        {{1e-11f, 0, 0}, {1e-11f, 0, 0}},  // not longer than 1e-10: unchanged
        {{0.5f, 0.7f, 0.8f}, {0.42562822f, 0.5958795f, 0.6810052f}},
    };
    for (const Case& c : cases) {
        float v[3] = {c.in[0], c.in[1], c.in[2]};
        vec3_normalize(v);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(v[axis], c.out[axis]) << c.in[0] << " axis " << axis;
        }
    }
}

}  // namespace
