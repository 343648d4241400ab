/*
 * Checks that auto_orient_model turns a mesh so that a suitable large flat face points down,
 * towards -y, and that it leaves some meshes alone. Most tests build triangles with wound, load
 * them through model_of, orient the model and compare it with the input passed through an expected
 * Transform. expect_turned does this for corners and normals, while expect_box checks the box
 * separately. Comparisons are exact, which works because the expected turns only swap and negate
 * coordinates.
 */
#include "renderers/orient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "renderers/mesh_fixtures.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

using Transform = std::function<std::vector<float>(const std::vector<float>&)>;

std::vector<float> same(const std::vector<float>& p) { return p; }
// Negating two axes is a rotation, not a mirror image, so the winding still agrees with the
// normals. Applied twice, it gives back the start.
std::vector<float> half_turn_about_x(const std::vector<float>& p) { return {p[0], -p[1], -p[2]}; }
// Sends the base's normal (0, -1, 0) to (1, 0, 0) and the apex (0, 1, 0) to (-1, 0, 0).
std::vector<float> base_towards_plus_x(const std::vector<float>& p) { return {-p[1], p[0], p[2]}; }
// Undoes base_towards_plus_x: (x, y) became (-y, x), and this makes it (x, y) again.
std::vector<float> quarter_turn_back(const std::vector<float>& p) { return {p[1], -p[0], p[2]}; }

// Triangle with its winding normal, normalised, as stored normal.
Triangle wound(const std::vector<float>& a, const std::vector<float>& b,
               const std::vector<float>& c) {
    // tri leaves the normal at zero here; the next two calls fill it in from the corners.
    Triangle t = tri(a, b, c);
    triangle_winding_normal(t.p0, t.p1, t.p2, t.normal);
    vec3_normalize(t.normal);
    return t;
}

// Closed square pyramid, base 10 x 10 in y = 0 facing down, apex (0, 1, 0),
// every corner passed through the transform.
std::vector<Triangle> pyramid(const Transform& place) {
    // Corners are placed before wound computes the normals, so these fit the placed position. The
    // base has an area of 100 against about 25.5 for each side, which makes it the clear choice to
    // rest on.
    std::vector<float> a = place({-5, 0, -5}), b = place({5, 0, -5}), c = place({5, 0, 5}),
                       d = place({-5, 0, 5});
    std::vector<float> apex = place({0, 1, 0});
    return {wound(a, b, c),    wound(a, c, d),    wound(b, a, apex),
            wound(c, b, apex), wound(d, c, apex), wound(a, d, apex)};
}

Triangle transformed(const Triangle& t, const Transform& f) {
    auto v = [](const float* p) { return std::vector<float>{p[0], p[1], p[2]}; };
    // The normal goes through the same function as the corners, which is right for turns about the
    // origin; a Transform that also shifted points would spoil it.
    return tri(f(v(t.p0)), f(v(t.p1)), f(v(t.p2)), f(v(t.normal)));
}

void expect_corners(const Model& model, const std::vector<Triangle>& expected,
                    const std::string& name) {
    // Stops this helper when the counts differ, since the loop below would otherwise index past
    // the end of the shorter list.
    ASSERT_EQ(model.count(), static_cast<int32_t>(expected.size())) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            // EXPECT_EQ takes -0 and +0 as equal, so zeros negated by a turn do not matter here.
            EXPECT_EQ(model.tris[i].p0[k], expected[i].p0[k]) << name << " triangle " << i;
            EXPECT_EQ(model.tris[i].p1[k], expected[i].p1[k]) << name << " triangle " << i;
            EXPECT_EQ(model.tris[i].p2[k], expected[i].p2[k]) << name << " triangle " << i;
            EXPECT_EQ(model.tris[i].normal[k], expected[i].normal[k]) << name << " triangle " << i;
        }
    }
}

void expect_box(const Model& model, std::vector<float> mins, std::vector<float> maxs,
                const std::string& name) {
    EXPECT_EQ(model.min_x, mins[0]) << name;
    EXPECT_EQ(model.min_y, mins[1]) << name;
    EXPECT_EQ(model.min_z, mins[2]) << name;
    EXPECT_EQ(model.max_x, maxs[0]) << name;
    EXPECT_EQ(model.max_y, maxs[1]) << name;
    EXPECT_EQ(model.max_z, maxs[2]) << name;
}

// Orients the triangles and expects every corner and normal to have gone
// through the turn.
void expect_turned(const std::vector<Triangle>& input, const Transform& turn,
                   const std::string& name) {
    Model model = model_of(input);
    auto_orient_model(model);
    std::vector<Triangle> expected;
    for (const Triangle& t : input) {
        expected.push_back(transformed(t, turn));
    }
    expect_corners(model, expected, name);
}

TEST(AutoOrientTest, PyramidIsPutOnItsBase) {
    struct Case {
        const char* name;
        Transform placed;  // how the pyramid lies before
        Transform turn;    // what orientation does to every corner and normal
    };
    // For the half-turn, placing and turning back are the same function; the quarter-turn needs
    // its inverse.
    const Case cases[] = {
        {"standing on its base: untouched", same, same},
        {"upside down: half-turn about X", half_turn_about_x, half_turn_about_x},
        {"base facing +x: quarter-turn", base_towards_plus_x, quarter_turn_back},
    };
    for (const Case& c : cases) {
        expect_turned(pyramid(c.placed), c.turn, c.name);
        // expect_turned keeps its model to itself, so the box needs another one. All three
        // placements must end in the box of the standing pyramid.
        Model model = model_of(pyramid(c.placed));
        auto_orient_model(model);
        expect_box(model, {-5, 0, -5}, {5, 1, 5}, c.name);
        // The rebuilt box is the one the point rule gives the turned corners,
        // bit for bit: turned zeros come out as -0 or +0, and of two equal
        // values the first met stays.
        Model rebuilt = model_of(model.tris);
        const float box[6] = {model.min_x, model.min_y, model.min_z,
                              model.max_x, model.max_y, model.max_z};
        const float point_rule[6] = {rebuilt.min_x, rebuilt.min_y, rebuilt.min_z,
                                     rebuilt.max_x, rebuilt.max_y, rebuilt.max_z};
        EXPECT_EQ(std::memcmp(box, point_rule, sizeof box), 0) << c.name;
    }
}

TEST(AutoOrientTest, StandingModelKeepsEvenItsBox) {
    Model model = model_of(pyramid(same));
    model.max_y = 7;  // a box that does not fit: it is not recomputed when nothing turns
    auto_orient_model(model);
    EXPECT_EQ(model.max_y, 7.0f);
}

// Top and bottom both have an area of 4 and the sides 2 each, so the two largest faces tie. The
// one listed first is put down: with the top first the cuboid turns over, with the bottom first it
// stays.
TEST(AutoOrientTest, CuboidWithItsTopFirstIsTurnedOver) {
    auto cuboid = [](bool top_first) {
        std::vector<float> p000 = {0, 0, 0}, p200 = {2, 0, 0}, p202 = {2, 0, 2}, p002 = {0, 0, 2};
        std::vector<float> p010 = {0, 1, 0}, p210 = {2, 1, 0}, p212 = {2, 1, 2}, p012 = {0, 1, 2};
        std::vector<Triangle> top = {wound(p010, p012, p212), wound(p010, p212, p210)};
        std::vector<Triangle> bottom = {wound(p000, p200, p202), wound(p000, p202, p002)};
        std::vector<Triangle> sides = {wound(p000, p010, p210), wound(p000, p210, p200),
                                       wound(p200, p210, p212), wound(p200, p212, p202),
                                       wound(p202, p212, p012), wound(p202, p012, p002),
                                       wound(p002, p012, p010), wound(p002, p010, p000)};
        std::vector<Triangle> all = top_first ? top : bottom;
        for (const Triangle& t : top_first ? bottom : top) {
            all.push_back(t);
        }
        all.insert(all.end(), sides.begin(), sides.end());
        return all;
    };
    expect_turned(cuboid(true), half_turn_about_x, "top first");
    Model turned = model_of(cuboid(true));
    auto_orient_model(turned);
    // The turn is about the origin and nothing is shifted afterwards: y from 0 to 1 becomes -1 to
    // 0, and z from 0 to 2 becomes -2 to 0.
    expect_box(turned, {0, -1, -2}, {2, 0, 0}, "top first");
    expect_turned(cuboid(false), same, "bottom first");
}

// A bowl: inner bottom 10 x 10 at y = 1 facing up, outer bottom of the given
// width at y = 0 facing down, and thin rim triangles up to y = 3 so the inner
// bottom is not on the outside.
std::vector<Triangle> bowl(float outer_width) {
    float h = outer_width / 2;
    std::vector<Triangle> tris = {
        wound({-5, 1, -5}, {-5, 1, 5}, {5, 1, 5}),
        wound({-5, 1, -5}, {5, 1, 5}, {5, 1, -5}),
        wound({-h, 0, -h}, {h, 0, -h}, {h, 0, h}),
        wound({-h, 0, -h}, {h, 0, h}, {-h, 0, h}),
    };
    // One thin triangle stands at each corner of the inner bottom. Its legs are about 0.1 and 2,
    // so its area of about 0.1 cannot compete with either bottom, yet it raises the top of the box
    // to 3.
    for (float x : {-5.0f, 5.0f}) {
        for (float z : {-5.0f, 5.0f}) {
            tris.push_back(wound({x, 1, z}, {x * 0.98f, 1, z}, {x, 3, z * 0.98f}));
        }
    }
    return tris;
}

TEST(AutoOrientTest, BowlRestsOnItsOuterBottomWhenThatIsLargeEnough) {
    // 64 > 0.3 x 100: on the outer bottom, which is already down.
    expect_turned(bowl(8), same, "outer bottom 64");
    // 25 <= 0.3 x 100: the inner bottom's normal is turned down.
    expect_turned(bowl(5), half_turn_about_x, "outer bottom 25");
}

TEST(AutoOrientTest, LimitsLeaveTheModelUnchanged) {
    struct Case {
        const char* name;
        std::vector<Triangle> tris;
    };
    std::vector<Triangle> tiny;
    // The pyramid lies upside down, so it would be turned if its size allowed it. Its diagonal of
    // about 14.2 shrinks to about 1.4e-7.
    for (const Triangle& t : pyramid(half_turn_about_x)) {
        tiny.push_back(transformed(t, [](const std::vector<float>& p) {
            return std::vector<float>{p[0] * 1e-8f, p[1] * 1e-8f, p[2] * 1e-8f};
        }));
    }
    // The degenerate triangles have no area: the first has two equal corners, the second has all
    // three on one line.
    const Case cases[] = {
        {"no triangles", {}},
        {"only degenerate triangles",
         {tri({0, 0, 0}, {0, 0, 0}, {1, 1, 1}), tri({0, 0, 0}, {1, 0, 0}, {2, 0, 0})}},
        {"box diagonal below 1e-6", tiny},
    };
    for (const Case& c : cases) {
        expect_turned(c.tris, same, c.name);
    }
}

TEST(AutoOrientTest, SkipsMeshesAboveTwoMillionTriangles) {
    std::vector<Triangle> upside_down = pyramid(half_turn_about_x);
    Model model = model_of(upside_down);
    // The added triangles are copies of a base triangle, so the box that model_of computed still
    // fits, and the base stays the largest face.
    model.tris.resize(ORIENT_TRIANGLE_LIMIT + 1, upside_down[0]);
    auto_orient_model(model);
    // This z is 5 and not zero, so its sign shows whether the model was turned.
    EXPECT_EQ(model.tris[0].p0[2], upside_down[0].p0[2]);
    // Exactly at the limit the model is still oriented; only one triangle more prevents it.
    model.tris.resize(ORIENT_TRIANGLE_LIMIT);
    auto_orient_model(model);
    EXPECT_EQ(model.tris[0].p0[2], -upside_down[0].p0[2]);
}

TEST(AutoOrientTest, MoreThan8192FacesStillOrient) {
    std::vector<Triangle> input = pyramid(base_towards_plus_x);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> inside(-0.4f, 0.4f);
    std::uniform_real_distribution<float> depth(-0.8f, -0.5f);
    // With the pyramid's six triangles this makes 9006 faces. The order in which a compiler
    // evaluates the three corner arguments is open, so the random faces may differ between builds;
    // the expected turn does not depend on them.
    for (int i = 0; i < 9000; ++i) {
        // Small faces inside the pyramid, which now spans x from -1 to 0,
        // well away from the plane of its base.
        input.push_back(tri({depth(random), inside(random), inside(random)},
                            {depth(random), inside(random), inside(random)},
                            {depth(random), inside(random), inside(random)}));
    }
    expect_turned(input, quarter_turn_back, "pyramid among 9000 small faces");
}

TEST(AutoOrientTest, StoredNormalsTurnWithoutRenormalising) {
    std::vector<Triangle> input = pyramid(half_turn_about_x);
    // Only two side faces get odd normals, so the base still decides the turn. One is zero and the
    // other, (0, 2, -3), is longer than 1; normalising would change its length.
    input[2].normal[0] = input[2].normal[1] = input[2].normal[2] = 0;
    input[3].normal[0] = 0;
    input[3].normal[1] = 2;
    input[3].normal[2] = -3;
    Model model = model_of(input);
    auto_orient_model(model);
    EXPECT_EQ(model.tris[2].normal[0], 0.0f);
    EXPECT_EQ(model.tris[2].normal[1], 0.0f);
    EXPECT_EQ(model.tris[2].normal[2], 0.0f);
    // The half-turn negates y and z, so (0, 2, -3) becomes (0, -2, 3) at its old length.
    EXPECT_EQ(model.tris[3].normal[1], -2.0f);
    EXPECT_EQ(model.tris[3].normal[2], 3.0f);
}

}  // namespace
