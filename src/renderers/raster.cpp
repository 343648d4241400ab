#include "renderers/raster.h"

#include <immintrin.h>

// The eight-lane scan passes 32-byte vectors between functions that are all
// inlined into one compiled for AVX2; the ABI note about such arguments in
// code built without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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

float facing(const float n[3], const float light[3]) {
    return std::max(n[0] * light[0] + n[1] * light[1] + n[2] * light[2], 0.0f);
}

// A shade of at most 255 as a byte. A normal that is not a number gives a
// shade that is none either: it becomes 0, as every shade below 0 would.
uint8_t shade_byte(float shade) { return shade >= 0.0f ? static_cast<uint8_t>(shade) : 0; }

}  // namespace

Colour flat_colour(const float n[3]) {
    const Lights& lights = view_lights();
    float intensity = 0.18f + 0.55f * facing(n, lights.key) + 0.25f * facing(n, lights.fill) +
                      0.15f * facing(n, lights.rim);
    if (intensity > 1.0f) {
        intensity = 1.0f;
    }
    // The highlight is a 32nd power: below 0.5 it stays under 2e-8, far
    // below half a unit in the last place of 175 x intensity (at least 31.5),
    // so the sums below come out the same without it.
    float towards_highlight = facing(n, lights.highlight);
    float highlight =
        towards_highlight < 0.5f ? 0.0f : std::pow(towards_highlight, 32.0f) * 0.3f * 255.0f;
    float grey = std::min(175.0f * intensity + highlight, 255.0f);
    float blue = std::min(178.0f * intensity + highlight, 255.0f);
    return {shade_byte(grey), shade_byte(grey), shade_byte(blue)};
}

namespace {

// Four lanes of single precision: each lane gives exactly the bits of the
// scalar expression (IEEE operations in the same order, no fused
// multiply-add), so the scan may work on four pixels or four triangles at a
// time.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef uint32_t Bits4 __attribute__((vector_size(16)));

Float4 splat(float value) { return Float4{value, value, value, value}; }

Float4 abs4(Float4 v) { return reinterpret_cast<Float4>(reinterpret_cast<Bits4>(v) & 0x7FFFFFFFu); }

Float4 truncated(Float4 v) {
    return __builtin_convertvector(__builtin_convertvector(v, Int4), Float4);
}

// floor and ceil, exact for every finite value: below 2^23 by way of the
// integer conversion; from 2^23 on every float is a whole number.
Float4 floor4(Float4 v) {
    Float4 t = truncated(v);
    t = t > v ? t - 1.0f : t;
    return abs4(v) < 0x1p23f ? t : v;
}

Float4 ceil4(Float4 v) {
    Float4 t = truncated(v);
    t = t < v ? t + 1.0f : t;
    return abs4(v) < 0x1p23f ? t : v;
}

// Highest pixel of a span: ceil of the highest position, lowered to size - 1,
// at least -1. Lowest pixel: floor of the lowest position, at least 0, at
// most size. Clamping before the conversion keeps far-off positions defined.
Int4 highest_pixel(Float4 position, int32_t size) {
    Float4 top = ceil4(position);
    Float4 last = splat(static_cast<float>(size - 1));
    top = top > last ? last : top;
    top = top < -1.0f ? splat(-1.0f) : top;
    return __builtin_convertvector(top, Int4);
}

Int4 lowest_pixel(Float4 position, int32_t size) {
    Float4 bottom = floor4(position);
    bottom = bottom < 0.0f ? splat(0.0f) : bottom;
    bottom = bottom > static_cast<float>(size) ? splat(static_cast<float>(size)) : bottom;
    return __builtin_convertvector(bottom, Int4);
}

Float4 min3(Float4 a, Float4 b, Float4 c) {
    Float4 m = b < a ? b : a;
    return c < m ? c : m;
}

Float4 max3(Float4 a, Float4 b, Float4 c) {
    Float4 m = b > a ? b : a;
    return c > m ? c : m;
}

// One corner of four triangles, one triangle per lane: view coordinates
// (X right, Y up, Z towards the viewer) and screen position (sx right, sy
// down).
struct Projected4 {
    Float4 x, y, z;
    Float4 sx, sy;
};

// Corner K (0 to 2) of the four triangles, projected lane by lane in the
// order of operations of the single-corner rule:
//   a = (x - cx) * 0.70710677, b = (z - cz) * -0.70710677, h = y - cy,
//   X = a + b, Y = 0.819152 h - 0.5735765 (a - b),
//   Z = 0.5735765 h + 0.819152 (a - b),
//   sx = scale X + half, sy = half - scale Y.
template <int K>
Projected4 project_corners(const Camera& camera, const Triangle* const tris[4]) {
    auto corner = [](const Triangle* tri) {
        return K == 0 ? tri->p0 : (K == 1 ? tri->p1 : tri->p2);
    };
    Float4 px = {corner(tris[0])[0], corner(tris[1])[0], corner(tris[2])[0], corner(tris[3])[0]};
    Float4 py = {corner(tris[0])[1], corner(tris[1])[1], corner(tris[2])[1], corner(tris[3])[1]};
    Float4 pz = {corner(tris[0])[2], corner(tris[1])[2], corner(tris[2])[2], corner(tris[3])[2]};
    Float4 a = (px - camera.cx) * 0.70710677f;
    Float4 b = (pz - camera.cz) * (-0.70710677f);
    Float4 h = py - camera.cy;
    Float4 u = a - b;
    Projected4 v;
    v.x = a + b;
    v.y = 0.819152f * h - 0.5735765f * u;
    v.z = 0.5735765f * h + 0.819152f * u;
    v.sx = camera.scale * v.x + camera.half;
    v.sy = camera.half - camera.scale * v.y;
    return v;
}

// What the scan of one triangle needs.
struct ScanSetup {
    float sx0, sy0;
    float e10x, e10y, e20x, e20y;
    float area2;  // twice the signed screen area
    float z0, z1, z2;
    int32_t x_lo, x_hi, y_lo, y_hi;
    uint32_t colour;  // red, green and blue in the low three bytes
};

Float4 facing(Float4 nx, Float4 ny, Float4 nz, const float light[3]) {
    Float4 dot = (nx * light[0] + ny * light[1]) + nz * light[2];
    return dot < 0.0f ? splat(0.0f) : dot;
}

uint32_t packed_colour(Colour colour) {
    return colour.red | (uint32_t{colour.green} << 8) | (uint32_t{colour.blue} << 16);
}

// Red, green and blue bytes packed as in ScanSetup from the grey and blue
// values before their cut at 255, as flat_colour turns them into bytes.
Int4 packed_bytes(Float4 grey, Float4 blue) {
    grey = 255.0f < grey ? splat(255.0f) : grey;
    blue = 255.0f < blue ? splat(255.0f) : blue;
    grey = grey >= 0.0f ? grey : splat(0.0f);  // as shade_byte
    blue = blue >= 0.0f ? blue : splat(0.0f);
    Int4 grey_byte = __builtin_convertvector(grey, Int4) & 0xFF;
    Int4 blue_byte = __builtin_convertvector(blue, Int4) & 0xFF;
    return grey_byte | (grey_byte << 8) | (blue_byte << 16);
}

// flat_colour of four view normals, one per lane, packed as in ScanSetup.
// Lanes whose highlight is not a number, or lies too close to changing a
// byte, go through flat_colour itself.
void colours_of_normals(Float4 nx, Float4 ny, Float4 nz, int count, uint32_t packed[4]) {
    const Lights& lights = view_lights();
    Float4 intensity = ((0.18f + 0.55f * facing(nx, ny, nz, lights.key)) +
                        0.25f * facing(nx, ny, nz, lights.fill)) +
                       0.15f * facing(nx, ny, nz, lights.rim);
    intensity = intensity > 1.0f ? splat(1.0f) : intensity;
    Float4 grey = 175.0f * intensity, blue = 178.0f * intensity;
    Float4 towards_highlight = facing(nx, ny, nz, lights.highlight);
    Int4 colour = packed_bytes(grey, blue);
    // The highlight pow(t, 32) * 0.3 * 255 counts only from t = 0.5 on (see
    // flat_colour). There, five squarings give t^32 within 2e-6 of what pow
    // returns; a bracket five times as wide around them gives the lowest and
    // highest highlight pow's result can lead to, and where both give the
    // same bytes (the operations after pow never decrease), those are the
    // bytes. Otherwise, and for a highlight that is not a number, flat_colour
    // itself decides.
    Float4 power = towards_highlight;
    for (int squaring = 0; squaring < 5; ++squaring) {
        power = power * power;
    }
    Float4 least = ((power * (1.0f - 1e-5f)) * 0.3f) * 255.0f;
    Float4 most = ((power * (1.0f + 1e-5f)) * 0.3f) * 255.0f;
    Int4 lit = towards_highlight >= 0.5f;
    Int4 lit_colour = packed_bytes(grey + least, blue + least);
    Int4 settled = lit_colour == packed_bytes(grey + most, blue + most);
    colour = lit ? lit_colour : colour;
    Int4 undecided = (lit & ~settled) | (towards_highlight != towards_highlight);
    for (int lane = 0; lane < count; ++lane) {
        if (undecided[lane]) {
            const float n[3] = {nx[lane], ny[lane], nz[lane]};
            colour[lane] = static_cast<int32_t>(packed_colour(flat_colour(n)));
        }
        packed[lane] = static_cast<uint32_t>(colour[lane]);
    }
}

// The flat colours of four triangles (packed as in ScanSetup), lane by lane.
// The shading normal is the winding normal of the view coordinates, scaled
// to unit length when longer than 1e-10 and turned towards the viewer.
void flat_colours(const Projected4 v[3], int count, uint32_t packed[4]) {
    Float4 e1x = v[1].x - v[0].x, e1y = v[1].y - v[0].y, e1z = v[1].z - v[0].z;
    Float4 e2x = v[2].x - v[0].x, e2y = v[2].y - v[0].y, e2z = v[2].z - v[0].z;
    Float4 nx = e1y * e2z - e1z * e2y;
    Float4 ny = e1z * e2x - e1x * e2z;
    Float4 nz = e1x * e2y - e1y * e2x;
    Float4 length = reinterpret_cast<Float4>(
        _mm_sqrt_ps(reinterpret_cast<__m128>((nx * nx + ny * ny) + nz * nz)));
    Float4 inverse = 1.0f / length;
    Int4 unit = length > 1e-10f;
    nx = unit ? nx * inverse : nx;
    ny = unit ? ny * inverse : ny;
    nz = unit ? nz * inverse : nz;
    Int4 turn = nz < 0.0f;
    nx = turn ? -nx : nx;
    ny = turn ? -ny : ny;
    nz = turn ? -nz : nz;
    colours_of_normals(nx, ny, nz, count, packed);
}

// Sets up the triangles first .. first + count - 1 (count 1 to 4), one per
// lane, and appends those that can cover a pixel to `out` in their order:
// doubled screen area at least 0.01 and finite, pixel box not empty.
// Returns how many were appended.
__attribute__((always_inline)) inline int set_up_triangles(const Camera& camera, const Model& model,
                                                           std::size_t first, int count,
                                                           const Framebuffer& fb, ScanSetup* out) {
    const Triangle* tris[4];
    for (int lane = 0; lane < 4; ++lane) {
        tris[lane] = &model.tris[first + static_cast<std::size_t>(lane < count ? lane : count - 1)];
    }
    const Projected4 v[3] = {project_corners<0>(camera, tris), project_corners<1>(camera, tris),
                             project_corners<2>(camera, tris)};
    Float4 e10x = v[1].sx - v[0].sx, e10y = v[1].sy - v[0].sy;
    Float4 e20x = v[2].sx - v[0].sx, e20y = v[2].sy - v[0].sy;
    Float4 area2 = e10x * e20y - e20x * e10y;
    Float4 size = abs4(area2);
    Int4 drawable = (size >= 0.01f) & (size < splat(INFINITY));
    Int4 x_lo = lowest_pixel(min3(v[0].sx, v[1].sx, v[2].sx), fb.width);
    Int4 x_hi = highest_pixel(max3(v[0].sx, v[1].sx, v[2].sx), fb.width);
    Int4 y_lo = lowest_pixel(min3(v[0].sy, v[1].sy, v[2].sy), fb.height);
    Int4 y_hi = highest_pixel(max3(v[0].sy, v[1].sy, v[2].sy), fb.height);
    drawable &= (y_lo <= y_hi) & (x_lo <= x_hi);
    uint32_t colours[4];
    flat_colours(v, count, colours);
    int appended = 0;
    for (int lane = 0; lane < count; ++lane) {
        if (!drawable[lane]) {
            continue;
        }
        ScanSetup& setup = out[appended++];
        setup.z0 = v[0].z[lane];
        setup.z1 = v[1].z[lane];
        setup.z2 = v[2].z[lane];
        setup.colour = colours[lane];
        setup.sx0 = v[0].sx[lane];
        setup.sy0 = v[0].sy[lane];
        setup.e10x = e10x[lane];
        setup.e10y = e10y[lane];
        setup.e20x = e20x[lane];
        setup.e20y = e20y[lane];
        setup.area2 = area2[lane];
        setup.x_lo = x_lo[lane];
        setup.x_hi = x_hi[lane];
        setup.y_lo = y_lo[lane];
        setup.y_hi = y_hi[lane];
    }
    return appended;
}

// N pixels of a row at a time (4, or 8 where the processor has AVX2); each
// lane again gives the bits of the single-pixel rule.
template <int N>
struct LaneTypes;

template <>
struct LaneTypes<4> {
    typedef float Float __attribute__((vector_size(16)));
    typedef int32_t Int __attribute__((vector_size(16)));
    typedef uint32_t Bits __attribute__((vector_size(16)));
};

template <>
struct LaneTypes<8> {
    typedef float Float __attribute__((vector_size(32)));
    typedef int32_t Int __attribute__((vector_size(32)));
    typedef uint32_t Bits __attribute__((vector_size(32)));
};

template <int N>
struct Pixels : LaneTypes<N> {
    using typename LaneTypes<N>::Float;
    using typename LaneTypes<N>::Int;
    using typename LaneTypes<N>::Bits;

    // Every lane the value itself (adding it to zeros would turn -0 into +0).
    __attribute__((always_inline)) static Float splat(float value) {
        Float lanes;
        for (int lane = 0; lane < N; ++lane) {
            lanes[lane] = value;
        }
        return lanes;
    }

    __attribute__((always_inline)) static Int columns_from(int32_t start) {
        Int column;
        for (int lane = 0; lane < N; ++lane) {
            column[lane] = start + lane;
        }
        return column;
    }
};

// The triangle's figures spread over the lanes, held apart from the frame
// buffer so that they stay in registers while pixels are written.
template <int N>
struct ScanLanes {
    using P = Pixels<N>;
    typename P::Float sx0, e10y, e20y, area2, tolerance, z0, z1, z2;
    typename P::Int x_lo, x_hi;
};

// Pixels start .. start + N - 1 of row y; lanes outside [x_lo, x_hi] stay as
// they are. Lanes that overlap a group already drawn give the same pixels
// again: their depth test fails against their own depth. across1 and
// across2 are the row's terms e20x * dy and e10x * dy.
template <int N>
__attribute__((always_inline)) inline void draw_pixels(const ScanLanes<N>& s, int32_t start,
                                                       int32_t y,
                                                       const typename Pixels<N>::Float& across1,
                                                       const typename Pixels<N>::Float& across2,
                                                       uint32_t colour, Framebuffer& fb) {
    using P = Pixels<N>;
    using Float = typename P::Float;
    using Int = typename P::Int;
    using Bits = typename P::Bits;
    Int column = P::columns_from(start);
    Int inside = (column >= s.x_lo) & (column <= s.x_hi);
    Float dx = (__builtin_convertvector(column, Float) + 0.5f) - s.sx0;
    Float w1 = (dx * s.e20y - across1) / s.area2;
    Float w2 = (across2 - dx * s.e10y) / s.area2;
    Float w0 = (1.0f - w1) - w2;
    Int covered = inside & (w0 >= s.tolerance) & (w1 >= s.tolerance) & (w2 >= s.tolerance);
    Float z = (w0 * s.z0 + w1 * s.z1) + w2 * s.z2;

    std::size_t pixel = static_cast<std::size_t>(y) * static_cast<std::size_t>(fb.width) +
                        static_cast<std::size_t>(start);
    Float stored;
    std::memcpy(&stored, &fb.depth[pixel], sizeof stored);
    Bits write = reinterpret_cast<Bits>(covered & (z > stored));
    Bits depth = (reinterpret_cast<Bits>(z) & write) | (reinterpret_cast<Bits>(stored) & ~write);
    std::memcpy(&fb.depth[pixel], &depth, sizeof depth);

    Bits old;
    std::memcpy(&old, &fb.rgba[4 * pixel], sizeof old);
    Bits drawn = (old & 0xFF000000u) | colour;
    Bits rgba = (drawn & write) | (old & ~write);
    std::memcpy(&fb.rgba[4 * pixel], &rgba, sizeof rgba);
}

template <int N>
__attribute__((always_inline)) inline void scan_triangle(const ScanSetup& setup, Framebuffer& fb) {
    using P = Pixels<N>;
    float root = std::sqrt(std::fabs(setup.area2));
    float tolerance = root > 0.1f ? -0.75f / root : -0.5f;
    const ScanLanes<N> lanes = {P::splat(setup.sx0),
                                P::splat(setup.e10y),
                                P::splat(setup.e20y),
                                P::splat(setup.area2),
                                P::splat(tolerance),
                                P::splat(setup.z0),
                                P::splat(setup.z1),
                                P::splat(setup.z2),
                                typename P::Int{} + setup.x_lo,
                                typename P::Int{} + setup.x_hi};
    const int32_t x_lo = setup.x_lo, x_hi = setup.x_hi, y_hi = setup.y_hi;
    const float sy0 = setup.sy0, e10x = setup.e10x, e20x = setup.e20x;
    for (int32_t y = setup.y_lo; y <= y_hi; ++y) {
        float dy = (static_cast<float>(y) + 0.5f) - sy0;
        typename P::Float across1 = P::splat(e20x * dy);
        typename P::Float across2 = P::splat(e10x * dy);
        for (int32_t x = x_lo; x <= x_hi; x += N) {
            draw_pixels<N>(lanes, std::min(x, fb.width - N), y, across1, across2, setup.colour, fb);
        }
    }
}

// Every triangle in list order: set up four at a time, then scanned N pixels
// at a time (the buffer at least N pixels wide).
template <int N>
__attribute__((always_inline)) inline void draw_model(const Camera& camera, const Model& model,
                                                      Framebuffer& fb) {
    std::size_t count = model.tris.size();
    for (std::size_t first = 0; first < count; first += 4) {
        ScanSetup setups[4];
        int drawable =
            set_up_triangles(camera, model, first,
                             static_cast<int>(std::min<std::size_t>(4, count - first)), fb, setups);
        for (int i = 0; i < drawable; ++i) {
            scan_triangle<N>(setups[i], fb);
        }
    }
}

__attribute__((target("avx2"))) void draw_model_avx2(const Camera& camera, const Model& model,
                                                     Framebuffer& fb) {
    draw_model<8>(camera, model, fb);
}

void draw_model_sse(const Camera& camera, const Model& model, Framebuffer& fb) {
    draw_model<4>(camera, model, fb);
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

void flat_colours(const float normals[][3], std::size_t count, Colour* colours) {
    for (std::size_t first = 0; first < count; first += 4) {
        int lanes = static_cast<int>(std::min<std::size_t>(4, count - first));
        Float4 nx = {}, ny = {}, nz = {};
        for (int lane = 0; lane < lanes; ++lane) {
            nx[lane] = normals[first + lane][0];
            ny[lane] = normals[first + lane][1];
            nz[lane] = normals[first + lane][2];
        }
        uint32_t packed[4];
        colours_of_normals(nx, ny, nz, lanes, packed);
        for (int lane = 0; lane < lanes; ++lane) {
            colours[first + lane] = {static_cast<uint8_t>(packed[lane]),
                                     static_cast<uint8_t>(packed[lane] >> 8),
                                     static_cast<uint8_t>(packed[lane] >> 16)};
        }
    }
}

int fb_create(Framebuffer& fb, int32_t width, int32_t height) {
    if (width < 4 || height < 1) {
        return -1;
    }
    std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    try {
        fb.rgba.resize(4 * pixels);
        fb.depth.assign(pixels, -FLOAT_MAX);
    } catch (const std::bad_alloc&) {
        fb = Framebuffer{};
        return -1;
    }
    // Whole pixels at a time: red, green and blue the background, alpha 255.
    const uint8_t background[4] = {kBackground, kBackground, kBackground, 255};
    uint32_t pixel;
    std::memcpy(&pixel, background, sizeof pixel);
    std::vector<uint32_t> row(static_cast<std::size_t>(width), pixel);
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(&fb.rgba[4 * static_cast<std::size_t>(y) * static_cast<std::size_t>(width)],
                    row.data(), 4 * row.size());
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
    if (fb.width >= 8 && __builtin_cpu_supports("avx2")) {
        draw_model_avx2(camera, model, fb);
    } else {
        draw_model_sse(camera, model, fb);
    }
}

}  // namespace renderers
