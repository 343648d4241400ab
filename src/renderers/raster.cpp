#include "renderers/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace renderers {

namespace {

constexpr uint8_t kBackground = 245;

struct Camera {
    float cx, cy, cz;
    float scale;
    float half;
};

// A corner in view coordinates (X right, Y up, Z towards the viewer) and on
// the screen (sx right, sy down).
struct ViewPoint {
    float x, y, z;
    float sx, sy;
};

Camera fit_camera(const Model& model, int32_t width) {
    float extent = model.max_x - model.min_x;
    float extent_y = model.max_y - model.min_y;
    float extent_z = model.max_z - model.min_z;
    if (extent_y > extent) {
        extent = extent_y;
    }
    if (extent_z > extent) {
        extent = extent_z;
    }
    if (extent < 1e-6f) {
        extent = 1.0f;
    }
    Camera camera;
    camera.cx = (model.min_x + model.max_x) * 0.5f;
    camera.cy = (model.min_y + model.max_y) * 0.5f;
    camera.cz = (model.min_z + model.max_z) * 0.5f;
    float w = static_cast<float>(width);
    camera.scale = 0.68f * w / extent;
    camera.half = w * 0.5f;
    return camera;
}

ViewPoint project(const Camera& camera, const float p[3]) {
    float a = (p[0] - camera.cx) * 0.70710677f;
    float b = (p[2] - camera.cz) * (-0.70710677f);
    float h = p[1] - camera.cy;
    ViewPoint v;
    v.x = a + b;
    float u = a - b;
    v.y = 0.819152f * h - 0.5735765f * u;
    v.z = 0.5735765f * h + 0.819152f * u;
    v.sx = camera.scale * v.x + camera.half;
    v.sy = camera.half - camera.scale * v.y;
    return v;
}

// Unit normal in view space, turned towards the viewer.
void shading_normal(const ViewPoint& v0, const ViewPoint& v1, const ViewPoint& v2, float n[3]) {
    const float a[3] = {v0.x, v0.y, v0.z};
    const float b[3] = {v1.x, v1.y, v1.z};
    const float c[3] = {v2.x, v2.y, v2.z};
    triangle_winding_normal(a, b, c, n);
    float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length > 1e-10f) {
        float inverse = 1.0f / length;
        n[0] *= inverse;
        n[1] *= inverse;
        n[2] *= inverse;
    }
    if (n[2] < 0.0f) {
        n[0] = -n[0];
        n[1] = -n[1];
        n[2] = -n[2];
    }
}

float facing(const float n[3], const float light[3]) {
    return std::max(n[0] * light[0] + n[1] * light[1] + n[2] * light[2], 0.0f);
}

struct Colour {
    uint8_t red, green, blue;
};

// Cool grey (175, 175, 178) lit by key, fill and rim light plus a white
// highlight; one colour per triangle.
Colour shade(const float n[3]) {
    const Lights& lights = view_lights();
    float intensity = 0.18f + 0.55f * facing(n, lights.key) + 0.25f * facing(n, lights.fill) +
                      0.15f * facing(n, lights.rim);
    if (intensity > 1.0f) {
        intensity = 1.0f;
    }
    float highlight = std::pow(facing(n, lights.highlight), 32.0f) * 0.3f * 255.0f;
    float grey = std::min(175.0f * intensity + highlight, 255.0f);
    float blue = std::min(178.0f * intensity + highlight, 255.0f);
    return {static_cast<uint8_t>(grey), static_cast<uint8_t>(grey), static_cast<uint8_t>(blue)};
}

float max3(float a, float b, float c) {
    float m = a;
    if (b > m) {
        m = b;
    }
    if (c > m) {
        m = c;
    }
    return m;
}

float min3(float a, float b, float c) {
    float m = a;
    if (b < m) {
        m = b;
    }
    if (c < m) {
        m = c;
    }
    return m;
}

// Pixel range [low, high] of a span of screen positions, cut to the picture.
// Clamping before the conversion keeps far-off positions well defined.
void pixel_span(float low_position, float high_position, int32_t size, int32_t& low,
                int32_t& high) {
    float top = std::ceil(high_position);
    high =
        top > static_cast<float>(size - 1) ? size - 1 : static_cast<int32_t>(std::max(top, -1.0f));
    float bottom = std::floor(low_position);
    low = bottom < 0.0f ? 0 : static_cast<int32_t>(std::min(bottom, static_cast<float>(size)));
}

// Four pixels of a row at a time, each lane computed exactly as the single
// pixel rule says: IEEE single precision per lane, no reordering.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef uint32_t Bits4 __attribute__((vector_size(16)));

Float4 splat(float value) { return Float4{value, value, value, value}; }

// What the pixel scan of one triangle needs.
struct Edges {
    ViewPoint v0, v1, v2;
    float e10x, e10y, e20x, e20y;
    float area2;
    float tolerance;
};

// Pixels start .. start + 3 of row y; lanes outside [x_lo, x_hi] stay as they
// are. Lanes that overlap a group already drawn give the same pixels again:
// their depth test fails against their own depth.
void draw_four_pixels(const Edges& e, int32_t start, int32_t y, int32_t x_lo, int32_t x_hi,
                      uint32_t packed_colour, Framebuffer& fb) {
    Int4 column = Int4{start, start + 1, start + 2, start + 3};
    Int4 inside = (column >= x_lo) & (column <= x_hi);
    float dy = (static_cast<float>(y) + 0.5f) - e.v0.sy;
    Float4 dx = (__builtin_convertvector(column, Float4) + splat(0.5f)) - splat(e.v0.sx);
    Float4 w1 = (dx * splat(e.e20y) - splat(e.e20x * dy)) / splat(e.area2);
    Float4 w2 = (splat(e.e10x * dy) - dx * splat(e.e10y)) / splat(e.area2);
    Float4 w0 = (splat(1.0f) - w1) - w2;
    Float4 t = splat(e.tolerance);
    Int4 covered = inside & (w0 >= t) & (w1 >= t) & (w2 >= t);
    Float4 z = (w0 * splat(e.v0.z) + w1 * splat(e.v1.z)) + w2 * splat(e.v2.z);

    std::size_t pixel = static_cast<std::size_t>(y) * static_cast<std::size_t>(fb.width) +
                        static_cast<std::size_t>(start);
    Float4 stored;
    std::memcpy(&stored, &fb.depth[pixel], sizeof stored);
    Bits4 write = reinterpret_cast<Bits4>(covered & (z > stored));
    Bits4 depth = (reinterpret_cast<Bits4>(z) & write) | (reinterpret_cast<Bits4>(stored) & ~write);
    std::memcpy(&fb.depth[pixel], &depth, sizeof depth);

    Bits4 old;
    std::memcpy(&old, &fb.rgba[4 * pixel], sizeof old);
    Bits4 drawn = (old & 0xFF000000u) | packed_colour;
    Bits4 rgba = (drawn & write) | (old & ~write);
    std::memcpy(&fb.rgba[4 * pixel], &rgba, sizeof rgba);
}

void draw_triangle(const Camera& camera, const Triangle& tri, Framebuffer& fb) {
    ViewPoint v0 = project(camera, tri.p0);
    ViewPoint v1 = project(camera, tri.p1);
    ViewPoint v2 = project(camera, tri.p2);
    float e10x = v1.sx - v0.sx, e10y = v1.sy - v0.sy;
    float e20x = v2.sx - v0.sx, e20y = v2.sy - v0.sy;
    float area2 = e10x * e20y - e20x * e10y;
    if (!(std::fabs(area2) >= 0.01f) || std::isinf(area2)) {
        return;
    }
    int32_t x_lo, x_hi, y_lo, y_hi;
    pixel_span(min3(v0.sx, v1.sx, v2.sx), max3(v0.sx, v1.sx, v2.sx), fb.width, x_lo, x_hi);
    pixel_span(min3(v0.sy, v1.sy, v2.sy), max3(v0.sy, v1.sy, v2.sy), fb.height, y_lo, y_hi);
    if (y_lo > y_hi || x_lo > x_hi) {
        return;
    }
    float root = std::sqrt(std::fabs(area2));
    float tolerance = root > 0.1f ? -0.75f / root : -0.5f;
    float n[3];
    shading_normal(v0, v1, v2, n);
    Colour colour = shade(n);
    uint32_t packed_colour =
        colour.red | (uint32_t{colour.green} << 8) | (uint32_t{colour.blue} << 16);

    Edges edges = {v0, v1, v2, e10x, e10y, e20x, e20y, area2, tolerance};
    for (int32_t y = y_lo; y <= y_hi; ++y) {
        for (int32_t x = x_lo; x <= x_hi; x += 4) {
            draw_four_pixels(edges, std::min(x, fb.width - 4), y, x_lo, x_hi, packed_colour, fb);
        }
    }
}

Lights make_lights() {
    Lights lights = {{0.5f, 0.7f, 0.8f}, {-0.6f, 0.3f, 0.5f}, {0.0f, 0.9f, -0.6f}, {}};
    vec3_normalize(lights.key);
    vec3_normalize(lights.fill);
    vec3_normalize(lights.rim);
    lights.highlight[0] = lights.key[0] + 0.0f;
    lights.highlight[1] = lights.key[1] + 0.0f;
    lights.highlight[2] = lights.key[2] + 1.0f;
    vec3_normalize(lights.highlight);
    return lights;
}

}  // namespace

const Lights& view_lights() {
    static const Lights lights = make_lights();
    return lights;
}

int fb_create(Framebuffer& fb, int32_t width, int32_t height) {
    if (width < 4 || height < 1) {
        return -1;
    }
    std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    try {
        fb.rgba.assign(4 * pixels, kBackground);
        fb.depth.assign(pixels, -FLOAT_MAX);
    } catch (const std::bad_alloc&) {
        fb = Framebuffer{};
        return -1;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        fb.rgba[4 * i + 3] = 255;
    }
    fb.width = width;
    fb.height = height;
    return 0;
}

void render_thumbnail(const Model& model, Framebuffer& fb) {
    if (model.count() == 0 || fb.width <= 0 || fb.height <= 0) {
        return;
    }
    Camera camera = fit_camera(model, fb.width);
    for (const Triangle& tri : model.tris) {
        draw_triangle(camera, tri, fb);
    }
}

}  // namespace renderers
