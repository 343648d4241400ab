#include "renderers/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "render_test_support.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

const Rgb kBackground = {245, 245, 245};

Rgb at(const Framebuffer& fb, int x, int y) {
    const uint8_t* p = &fb.rgba[4 * (static_cast<std::size_t>(y) * fb.width + x)];
    return {p[0], p[1], p[2]};
}

Framebuffer drawn(const std::vector<Triangle>& tris, int size = 64) {
    Framebuffer fb;
    EXPECT_EQ(fb_create(fb, size, size), 0);
    render_thumbnail(model_of(tris), fb);
    return fb;
}

std::size_t drawn_pixels(const Framebuffer& fb) {
    std::size_t count = 0;
    for (int y = 0; y < fb.height; ++y) {
        for (int x = 0; x < fb.width; ++x) {
            count += at(fb, x, y) == kBackground ? 0 : 1;
        }
    }
    return count;
}

// A view-space direction in model coordinates: the inverse of the camera's
// 45-degree turn about Y and 35-degree tilt.
std::vector<float> model_direction(double vx, double vy, double vz) {
    const double c45 = std::sqrt(0.5), c35 = std::cos(35 * M_PI / 180),
                 s35 = std::sin(35 * M_PI / 180);
    double h = c35 * vy + s35 * vz;
    double u = -s35 * vy + c35 * vz;
    double a = (vx + u) / 2, b = (vx - u) / 2;
    return {static_cast<float>(a / c45), static_cast<float>(h), static_cast<float>(-b / c45)};
}

// A square of half-width `size` around `center`, perpendicular to n, as two
// triangles wound so that their winding normal points along n.
std::vector<Triangle> square(const std::vector<float>& n, float size,
                             std::vector<float> center = {0, 0, 0}) {
    std::vector<float> helper =
        std::fabs(n[0]) < 0.9f ? std::vector<float>{1, 0, 0} : std::vector<float>{0, 1, 0};
    auto cross = [](const std::vector<float>& a, const std::vector<float>& b) {
        return std::vector<float>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                  a[0] * b[1] - a[1] * b[0]};
    };
    std::vector<float> e1 = cross(helper, n);
    std::vector<float> e2 = cross(n, e1);
    auto corner = [&](float s, float t) {
        std::vector<float> p(3);
        for (int axis = 0; axis < 3; ++axis) {
            p[axis] = center[axis] + size * (s * e1[axis] + t * e2[axis]);
        }
        return p;
    };
    return {tri(corner(-1, -1), corner(1, -1), corner(1, 1)),
            tri(corner(-1, -1), corner(1, 1), corner(-1, 1))};
}

std::vector<Triangle> reversed(std::vector<Triangle> tris) {
    for (Triangle& t : tris) {
        std::swap(t.p1, t.p2);
    }
    return tris;
}

TEST(RasterTest, FreshBufferIsOpaqueLightGrey) {
    Framebuffer fb;
    ASSERT_EQ(fb_create(fb, 8, 6), 0);
    EXPECT_EQ(fb.width, 8);
    EXPECT_EQ(fb.height, 6);
    ASSERT_EQ(fb.rgba.size(), 8u * 6 * 4);
    for (std::size_t i = 0; i < fb.rgba.size(); i += 4) {
        ASSERT_EQ(fb.rgba[i], 245);
        ASSERT_EQ(fb.rgba[i + 1], 245);
        ASSERT_EQ(fb.rgba[i + 2], 245);
        ASSERT_EQ(fb.rgba[i + 3], 255);
    }
    EXPECT_EQ(fb.depth[47], -3.4028235e38f);
    EXPECT_EQ(fb_create(fb, 3, 3), -1);
}

TEST(RasterTest, LightsAreTheNormalisedDirections) {
    const Lights& l = view_lights();
    const float expected[4][3] = {{0.42562822f, 0.5958795f, 0.6810052f},
                                  {-0.71713716f, 0.35856858f, 0.5976143f},
                                  {0.0f, 0.83205026f, -0.5547002f},
                                  {0.2321298f, 0.32498172f, 0.91678935f}};
    const float* got[4] = {l.key, l.fill, l.rim, l.highlight};
    for (int i = 0; i < 4; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(got[i][axis], expected[i][axis]) << i << " " << axis;
        }
    }
}

TEST(RasterTest, FlatColourOfViewNormals) {
    const Lights& l = view_lights();
    struct Case {
        const char* name;
        float normal[3];
        Rgb colour;
    };
    const Case cases[] = {
        {"towards the viewer", {0, 0, 1}, {127, 127, 130}},
        {"along the highlight", {l.highlight[0], l.highlight[1], l.highlight[2]}, {218, 218, 220}},
        {"straight up the picture", {0, 1, 0}, {126, 126, 128}},
        {"unnormalised zero normal: the base term alone", {0, 0, 0}, {31, 31, 32}},
    };
    for (const Case& c : cases) {
        Colour colour = flat_colour(c.normal);
        EXPECT_EQ((Rgb{colour.red, colour.green, colour.blue}), c.colour) << c.name;
    }
}

TEST(RasterTest, FaceTowardsTheViewerIsDrawnTheSameFromBothSides) {
    std::vector<Triangle> front = square(model_direction(0, 0, 1), 1.0f);
    Framebuffer seen = drawn(front);
    Framebuffer behind = drawn(reversed(front));
    EXPECT_EQ(at(seen, 32, 32), (Rgb{127, 127, 130}));
    EXPECT_EQ(at(behind, 32, 32), (Rgb{127, 127, 130}));
    EXPECT_EQ(drawn_pixels(seen), drawn_pixels(behind));
    // The fit uses the largest box extent, not the projected size: the picture
    // corners stay background.
    EXPECT_EQ(at(seen, 0, 0), kBackground);
    EXPECT_EQ(at(seen, 63, 63), kBackground);
}

TEST(RasterTest, NearerTriangleWinsWhateverTheOrder) {
    std::vector<float> view = model_direction(0, 0, 1);
    std::vector<Triangle> near = square(view, 1.0f);
    std::vector<float> behind_center = {-0.5f * view[0], -0.5f * view[1], -0.5f * view[2]};
    std::vector<Triangle> far = square(model_direction(0.3, 0.5, 0.8), 0.5f, behind_center);
    std::vector<Triangle> near_first = near, far_first = far;
    near_first.insert(near_first.end(), far.begin(), far.end());
    far_first.insert(far_first.end(), near.begin(), near.end());
    EXPECT_EQ(at(drawn(near_first), 32, 32), (Rgb{127, 127, 130}));
    EXPECT_EQ(at(drawn(far_first), 32, 32), (Rgb{127, 127, 130}));
    EXPECT_NE(at(drawn(far), 32, 32), (Rgb{127, 127, 130}));
}

TEST(RasterTest, NothingDrawableLeavesTheBackground) {
    std::vector<float> view = model_direction(0, 0, 1);
    struct Case {
        const char* name;
        std::vector<Triangle> tris;
    };
    const Case cases[] = {
        {"no triangles", {}},
        {"all corners in one point", {tri({1, 1, 1}, {1, 1, 1}, {1, 1, 1})}},
        {"edge-on to the viewer", {tri({0, 0, 0}, view, {1, 0, 0})}},
        {"a NaN corner",
         {tri({0, 0, 0}, {1, 0, 0}, {NAN, 1, 0}), tri({-1, -1, -1}, {1, 1, 1}, {1, 1, 1})}},
        {"an infinite corner",
         {tri({0, 0, 0}, {1, 0, 0}, {INFINITY, 1, 0}), tri({-1, -1, -1}, {1, 1, 1}, {1, 1, 1})}},
        {"doubled screen area below 0.01",
         {tri({0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}), tri({-1, -1, -1}, {1, 1, 1}, {1, 1, 1})}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drawn_pixels(drawn(c.tris)), 0u) << c.name;
    }
}

TEST(RasterTest, TrianglesOutsideThePictureAreCut) {
    // Framed by a box far smaller than itself, the square covers the whole
    // picture; what lies outside is cut at the edges.
    std::vector<Triangle> tris = square(model_direction(0, 0, 1), 1.0f);
    Model model = model_of(tris);
    model.min_x = model.min_y = model.min_z = -0.1f;  // a box smaller than the mesh
    model.max_x = model.max_y = model.max_z = 0.1f;
    Framebuffer fb;
    ASSERT_EQ(fb_create(fb, 64, 64), 0);
    render_thumbnail(model, fb);
    EXPECT_EQ(drawn_pixels(fb), 64u * 64u);
}

}  // namespace
