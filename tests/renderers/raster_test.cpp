/*
 * Tests the software renderer against a slow second implementation and against fixed colours.
 * reference_drawing repeats the camera fit, projection, shading and depth test one pixel at a
 * time, taking colours from reference_colour, and the comparisons demand exact equality. Other
 * tests build squares in view space through model_direction, draw them with drawn and inspect
 * single pixels or the number of changed ones. The random tests use fixed seeds. Because
 * floating-point results depend on the order of operations, rearranging an expression in the
 * reference can break the comparisons even if it is mathematically equal.
 */
#include "renderers/raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "renderers/mesh_fixtures.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

// Holds ints so that failure messages show numbers; a uint8_t would be streamed as a character.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Lives in the same namespace as Rgb so that GoogleTest finds it when printing a failed
// comparison.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

const Rgb kBackground = {245, 245, 245};

// Pixels are stored row by row, four bytes each; alpha is dropped. There is no bounds check, so x
// and y must lie inside the buffer.
Rgb at(const Framebuffer& fb, int x, int y) {
    const uint8_t* p = &fb.rgba[4 * (static_cast<std::size_t>(y) * fb.width + x)];
    return {p[0], p[1], p[2]};
}

Framebuffer drawn(const std::vector<Triangle>& tris, int size = 64) {
    Framebuffer fb;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns a Framebuffer.
    EXPECT_EQ(fb_create(fb, size, size), 0);
    render_thumbnail(model_of(tris), fb);
    return fb;
}

// Counts pixels that differ from the background, so a surface painted in exactly that grey would
// not be counted.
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
    // Undoes the tilt first and the turn second, the reverse of the camera's order. The view
    // direction (0, 0, 1) gives h = 0.574, u = 0.819, a = 0.410 and b = -0.410, hence about
    // (0.579, 0.574, 0.579) in model space.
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
    // Any axis not parallel to n would do. Near the X axis the cross product with X would shrink
    // towards zero, so Y takes over there.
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
    // The triangles share the diagonal from (-1, -1) to (1, 1). Both wind from e1 towards e2, and
    // e1 x e2 points along n.
    return {tri(corner(-1, -1), corner(1, -1), corner(1, 1)),
            tri(corner(-1, -1), corner(1, 1), corner(-1, 1))};
}

// Swapping two corners flips the winding normal but leaves the triangle's shape and place
// unchanged.
std::vector<Triangle> reversed(std::vector<Triangle> tris) {
    for (Triangle& t : tris) {
        std::swap(t.p1, t.p2);
    }
    return tris;
}

// The flat colour of a view normal by the formula, the highlight always
// through pow.
Rgb reference_colour(const float n[3]) {
    const Lights& lights = view_lights();
    auto facing = [&](const float l[3]) {
        // The argument order matters: std::max returns its first argument when a comparison with
        // NaN is false, so NaN passes through to the check at the end. With 0.0f first it would
        // turn into 0.
        return std::max(n[0] * l[0] + n[1] * l[1] + n[2] * l[2], 0.0f);
    };
    float intensity = 0.18f + 0.55f * facing(lights.key) + 0.25f * facing(lights.fill) +
                      0.15f * facing(lights.rim);
    intensity = intensity > 1.0f ? 1.0f : intensity;
    float highlight = std::pow(facing(lights.highlight), 32.0f) * 0.3f * 255.0f;
    // For the normal (0, 0, 1) the intensity is 0.18 + 0.375 + 0.149 = 0.704, with the rim light
    // behind the surface, and the highlight adds about 4.7. Grey is 127.9 and blue 130.05, which
    // truncate to 127 and 130.
    float grey = std::min(175.0f * intensity + highlight, 255.0f);
    float blue = std::min(178.0f * intensity + highlight, 255.0f);
    // Must come before the casts, since converting NaN to an integer is undefined.
    if (std::isnan(grey)) return {0, 0, 0};  // a normal that is not a number shades black
    return {static_cast<uint8_t>(grey), static_cast<uint8_t>(grey), static_cast<uint8_t>(blue)};
}

// The picture by the plain per-pixel rule, one pixel at a time: the camera
// fit, projection, flat colour (highlight always through pow) and scan with
// the depth test, exactly in the order of operations the renderer uses.
Framebuffer reference_drawing(const Model& model, int32_t size) {
    Framebuffer fb;
    EXPECT_EQ(fb_create(fb, size, size), 0);
    float extent =
        std::max({model.max_x - model.min_x, model.max_y - model.min_y, model.max_z - model.min_z});
    // A model whose corners all coincide has no extent; using 1 avoids dividing by zero in the
    // scale.
    extent = extent < 1e-6f ? 1.0f : extent;
    const float cx = (model.min_x + model.max_x) * 0.5f, cy = (model.min_y + model.max_y) * 0.5f,
                cz = (model.min_z + model.max_z) * 0.5f;
    // The longest box side takes 68 percent of the picture's width. For size 64 and extent 2 that
    // is 21.76 pixels per unit, measured from the middle at 32.
    const float w = static_cast<float>(size), scale = 0.68f * w / extent, half = w * 0.5f;
    for (const Triangle& t : model.tris) {
        float X[3], Y[3], Z[3], sx[3], sy[3];
        const float* corners[3] = {t.p0, t.p1, t.p2};
        for (int i = 0; i < 3; ++i) {
            float a = (corners[i][0] - cx) * 0.70710677f;
            float b = (corners[i][2] - cz) * (-0.70710677f);
            float h = corners[i][1] - cy;
            X[i] = a + b;
            float u = a - b;
            Y[i] = 0.819152f * h - 0.5735765f * u;
            Z[i] = 0.5735765f * h + 0.819152f * u;
            sx[i] = scale * X[i] + half;
            // Subtracted because rows count downwards while view Y points up.
            sy[i] = half - scale * Y[i];
        }
        // Twice the signed screen area; its sign depends on the winding.
        float area2 = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
        // The negated comparison also rejects NaN, for which every ordered comparison is false.
        // Infinity passes that part and needs its own check.
        if (!(std::fabs(area2) >= 0.01f) || std::isinf(area2)) {
            continue;
        }
        float top_x = std::ceil(std::max({sx[0], sx[1], sx[2]}));
        float top_y = std::ceil(std::max({sy[0], sy[1], sy[2]}));
        float low_x = std::floor(std::min({sx[0], sx[1], sx[2]}));
        float low_y = std::floor(std::min({sy[0], sy[1], sy[2]}));
        // Limits are applied while the value is still a float, because converting one outside the
        // int32_t range is undefined. A triangle wholly to the left ends with x_hi = -1 and x_lo =
        // 0, and one far to the right with x_lo = size and x_hi = size - 1, so both count as empty
        // below.
        int32_t x_hi = top_x > w - 1 ? size - 1 : static_cast<int32_t>(std::max(top_x, -1.0f));
        int32_t y_hi = top_y > w - 1 ? size - 1 : static_cast<int32_t>(std::max(top_y, -1.0f));
        int32_t x_lo = low_x < 0 ? 0 : static_cast<int32_t>(std::min(low_x, w));
        int32_t y_lo = low_y < 0 ? 0 : static_cast<int32_t>(std::min(low_y, w));
        if (y_lo > y_hi || x_lo > x_hi) {
            continue;
        }
        float root = std::sqrt(std::fabs(area2));
        // The slightly negative bound also paints pixel centres just outside an edge. It shrinks
        // as triangles grow: a doubled area of 100 gives a root of 10 and a bound of -0.075.
        float tolerance = root > 0.1f ? -0.75f / root : -0.5f;
        float n[3];
        const float v0[3] = {X[0], Y[0], Z[0]}, v1[3] = {X[1], Y[1], Z[1]},
                    v2[3] = {X[2], Y[2], Z[2]};
        triangle_winding_normal(v0, v1, v2, n);
        float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A normal of almost no length is left as it is, which avoids dividing by nearly zero.
        if (length > 1e-10f) {
            float inverse = 1.0f / length;
            for (float& c : n) {
                c *= inverse;
            }
        }
        // Turns the normal towards the viewer, so a face is lit the same whichever way it is
        // wound.
        if (n[2] < 0.0f) {
            for (float& c : n) {
                c = -c;
            }
        }
        Rgb colour = reference_colour(n);
        for (int32_t y = y_lo; y <= y_hi; ++y) {
            for (int32_t x = x_lo; x <= x_hi; ++x) {
                float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
                // Dividing by the signed area cancels the winding's sign, so the three weights are
                // positive inside the triangle for both windings.
                float w1 =
                    ((px - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (py - sy[0])) / area2;
                float w2 =
                    ((sx[1] - sx[0]) * (py - sy[0]) - (px - sx[0]) * (sy[1] - sy[0])) / area2;
                float w0 = 1.0f - w1 - w2;
                if (!(w0 >= tolerance && w1 >= tolerance && w2 >= tolerance)) {
                    continue;
                }
                float z = w0 * Z[0] + w1 * Z[1] + w2 * Z[2];
                std::size_t pixel = static_cast<std::size_t>(y) * size + x;
                // Larger z is nearer. The comparison is strict, so at equal depth the triangle
                // drawn first stays and the order of the list matters.
                if (z > fb.depth[pixel]) {
                    fb.depth[pixel] = z;
                    fb.rgba[4 * pixel] = static_cast<uint8_t>(colour.r);
                    fb.rgba[4 * pixel + 1] = static_cast<uint8_t>(colour.g);
                    fb.rgba[4 * pixel + 2] = static_cast<uint8_t>(colour.b);
                }
            }
        }
    }
    return fb;
}

// Random triangles of every size around a box: slivers, triangles far
// larger than the picture, some reaching outside it, some degenerate.
std::vector<Triangle> random_triangles(std::mt19937& random, int count) {
    std::uniform_real_distribution<float> place(-10.0f, 10.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<Triangle> tris;
    for (int i = 0; i < count; ++i) {
        // One triangle in ten reaches 15 units. The others draw a second time and split evenly
        // between 0.3 and 2.
        float reach = kind(random) == 0 ? 15.0f : (kind(random) < 5 ? 0.3f : 2.0f);
        Triangle t{};
        float center[3] = {place(random), place(random), place(random)};
        for (float* corner : {t.p0, t.p1, t.p2}) {
            for (int axis = 0; axis < 3; ++axis) {
                corner[axis] = center[axis] + reach * unit(random);
            }
        }
        if (kind(random) == 0) {
            std::copy(t.p0, t.p0 + 3, t.p2);  // a line: never drawn
        }
        tris.push_back(t);
    }
    return tris;
}

// Also checks that a buffer already created refuses a second fb_create.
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
    // Index 47 is the last of the 8 * 6 pixels. The value is the lowest finite float, so the first
    // surface drawn there passes the greater-than test.
    EXPECT_EQ(fb.depth[47], -3.4028235e38f);
    EXPECT_EQ(fb_create(fb, 3, 3), -1);
}

// reference_colour reads the same view_lights, so a changed direction would shift both sides of
// the formula tests together. These literals pin the directions themselves, to the exact float.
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
    // The zero normal faces no light: 0.18 * 175 = 31.5 and 0.18 * 178 = 32.04 truncate to 31 and
    // 32. The two NaN cases differ in the sign of z, so black is required on either side.
    const Case cases[] = {
        {"towards the viewer", {0, 0, 1}, {127, 127, 130}},
        {"along the highlight", {l.highlight[0], l.highlight[1], l.highlight[2]}, {218, 218, 220}},
        {"straight up the picture", {0, 1, 0}, {126, 126, 128}},
        {"unnormalised zero normal: the base term alone", {0, 0, 0}, {31, 31, 32}},
        {"not a number", {NAN, 0, 1}, {0, 0, 0}},
        {"not a number facing away", {0, NAN, -1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Colour colour = flat_colour(c.normal);
        EXPECT_EQ((Rgb{colour.red, colour.green, colour.blue}), c.colour) << c.name;
    }
}

// One at a time and four at a time; most normals near the highlight, where
// the power term matters and can sit right at the edge of a byte.
TEST(RasterTest, FlatColourAgreesWithTheFormula) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const Lights& l = view_lights();
    std::vector<std::array<float, 3>> normals(2'000'000);
    for (std::size_t i = 0; i < normals.size(); ++i) {
        float* n = normals[i].data();
        for (int axis = 0; axis < 3; ++axis) {
            n[axis] = unit(random);
        }
        if (i % 2 == 0) {
            vec3_normalize(n);
        }
        // Every fourth normal stays a unit vector in a random direction. The rest become offsets
        // of up to 0.4 per axis around the highlight and are generally not unit length.
        if (i % 4 != 0) {
            for (int axis = 0; axis < 3; ++axis) {
                n[axis] = l.highlight[axis] + 0.4f * n[axis];
            }
        }
    }
    // Placed next to ordinary normals, so a special value that disturbs its neighbours in a group
    // of four shows up.
    normals[0] = {NAN, 0, 1};
    normals[1] = {0, 0, INFINITY};
    std::vector<Colour> batch(normals.size());
    // std::array<float, 3> is three adjacent floats, so the vector's storage can be passed as rows
    // of three.
    flat_colours(reinterpret_cast<const float(*)[3]>(normals.data()), normals.size(), batch.data());
    for (std::size_t i = 0; i < normals.size(); ++i) {
        const float* n = normals[i].data();
        Rgb want = reference_colour(n);
        Colour single = flat_colour(n);
        ASSERT_EQ((Rgb{single.red, single.green, single.blue}), want)
            << n[0] << " " << n[1] << " " << n[2];
        ASSERT_EQ((Rgb{batch[i].red, batch[i].green, batch[i].blue}), want)
            << n[0] << " " << n[1] << " " << n[2];
    }
}

TEST(RasterTest, FaceTowardsTheViewerIsDrawnTheSameFromBothSides) {
    std::vector<Triangle> front = square(model_direction(0, 0, 1), 1.0f);
    Framebuffer seen = drawn(front);
    Framebuffer behind = drawn(reversed(front));
    EXPECT_EQ(at(seen, 32, 32), (Rgb{127, 127, 130}));
    EXPECT_EQ(at(behind, 32, 32), (Rgb{127, 127, 130}));
    // Equal counts show that the winding does not alter which pixels are covered, beyond the one
    // colour checked above.
    EXPECT_EQ(drawn_pixels(seen), drawn_pixels(behind));
    // The fit uses the largest box extent, not the projected size: the picture
    // corners stay background.
    EXPECT_EQ(at(seen, 0, 0), kBackground);
    EXPECT_EQ(at(seen, 63, 63), kBackground);
}

TEST(RasterTest, NearerTriangleWinsWhateverTheOrder) {
    std::vector<float> view = model_direction(0, 0, 1);
    std::vector<Triangle> near = square(view, 1.0f);
    // Half a unit away from the viewer along the line of sight, so both squares cover the middle
    // pixel. The far one is tilted to give it another colour.
    std::vector<float> behind_center = {-0.5f * view[0], -0.5f * view[1], -0.5f * view[2]};
    std::vector<Triangle> far = square(model_direction(0.3, 0.5, 0.8), 0.5f, behind_center);
    std::vector<Triangle> near_first = near, far_first = far;
    near_first.insert(near_first.end(), far.begin(), far.end());
    far_first.insert(far_first.end(), near.begin(), near.end());
    EXPECT_EQ(at(drawn(near_first), 32, 32), (Rgb{127, 127, 130}));
    EXPECT_EQ(at(drawn(far_first), 32, 32), (Rgb{127, 127, 130}));
    // Shows that the far square alone does not produce the near colour; otherwise the two checks
    // above would prove nothing.
    EXPECT_NE(at(drawn(far), 32, 32), (Rgb{127, 127, 130}));
}

TEST(RasterTest, NothingDrawableLeavesTheBackground) {
    std::vector<float> view = model_direction(0, 0, 1);
    struct Case {
        const char* name;
        std::vector<Triangle> tris;
    };
    // The extra triangle from (-1, -1, -1) to (1, 1, 1) has two equal corners, so it widens the
    // box without being drawn. In the last case the extent is then 2, which makes 0.001 units only
    // 0.022 pixels and the doubled area less than 0.0005.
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
    // With an extent of 0.2 the scale is 0.68 * 64 / 0.2 = 217.6 pixels per unit. The box stays
    // centred on the origin, so the square still lies in the middle.
    model.min_x = model.min_y = model.min_z = -0.1f;  // a box smaller than the mesh
    model.max_x = model.max_y = model.max_z = 0.1f;
    Framebuffer fb;
    ASSERT_EQ(fb_create(fb, 64, 64), 0);
    render_thumbnail(model, fb);
    EXPECT_EQ(drawn_pixels(fb), 64u * 64u);
}

TEST(RasterTest, AgreesWithThePlainPerPixelRule) {
    std::mt19937 random(5);
    // Narrow buffers take the four-lane scan, wide ones eight lanes where the
    // processor has them.
    for (int32_t size : {6, 64, 66, 130}) {
        for (int count : {1, 10, 300}) {
            Model model = model_of(random_triangles(random, count));
            // A box smaller than the mesh puts parts of it outside the picture.
            if (count == 10) {
                model.min_x *= 0.5f;
                model.max_y *= 0.5f;
            }
            Framebuffer want = reference_drawing(model, size);
            Framebuffer got;
            ASSERT_EQ(fb_create(got, size, size), 0);
            render_thumbnail(model, got);
            // Two blank pictures would also agree, so the reference must have drawn something.
            EXPECT_GT(drawn_pixels(want), 0u) << size << " " << count;
            // Compared inside EXPECT_TRUE so that a failure does not print whole buffers. Depth is
            // compared too, since it can be wrong where the colours happen to match.
            EXPECT_TRUE(got.rgba == want.rgba) << size << " " << count;
            EXPECT_TRUE(got.depth == want.depth) << size << " " << count;
        }
    }
}

// Small triangles of random orientation side by side across the picture,
// none hiding another, so that every one shows its flat colour.
TEST(RasterTest, ColoursOfManyOrientationsAgreeWithTheFormula) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> right = model_direction(1, 0, 0), up = model_direction(0, 1, 0);
    constexpr int kSide = 64;
    for (int round = 0; round < 4; ++round) {
        std::vector<Triangle> tris;
        for (int i = 0; i < kSide; ++i) {
            for (int j = 0; j < kSide; ++j) {
                float center[3];
                for (int axis = 0; axis < 3; ++axis) {
                    // Centres lie one unit apart in the picture plane. Corners stray up to 0.3 per
                    // model axis, which is at most 0.43 sideways and 0.49 up or down in the view,
                    // so neighbours stay apart.
                    center[axis] =
                        static_cast<float>(i) * right[axis] + static_cast<float>(j) * up[axis];
                }
                Triangle t{};
                for (float* corner : {t.p0, t.p1, t.p2}) {
                    for (int axis = 0; axis < 3; ++axis) {
                        corner[axis] = center[axis] + 0.3f * unit(random);
                    }
                }
                tris.push_back(t);
            }
        }
        Model model = model_of(tris);
        Framebuffer want = reference_drawing(model, 640);
        Framebuffer got;
        ASSERT_EQ(fb_create(got, 640, 640), 0);
        render_thumbnail(model, got);
        // Averages more than three pixels for each of the 4096 triangles, which guards against a
        // comparison of nearly empty pictures.
        EXPECT_GT(drawn_pixels(want), 15'000u);
        EXPECT_TRUE(got.rgba == want.rgba) << round;
    }
}

}  // namespace
