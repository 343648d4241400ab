// The in-memory mesh of every renderer program: a flat list of triangles with
// a running bounding box and the two figures the programs report. Readers fill
// it, measurement, orientation, decimation and the rasteriser work on it.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <vector>

namespace renderers {

// Largest triangle count any reader or stream accepts.
constexpr int32_t MAX_TRIANGLES = 50'000'000;
// The largest finite float: the start of an empty (inverted) box.
constexpr float FLOAT_MAX = 3.4028235e38f;

// Three corners in source order (winding kept) and the stored normal.
struct Triangle {
    float p0[3];
    float p1[3];
    float p2[3];
    float normal[3];
};

struct Model {
    std::vector<Triangle> tris;
    float min_x = FLOAT_MAX, min_y = FLOAT_MAX, min_z = FLOAT_MAX;
    float max_x = -FLOAT_MAX, max_y = -FLOAT_MAX, max_z = -FLOAT_MAX;
    int32_t vertex_count = 0;
    int32_t is_binary = 0;
    // model_push refuses to grow the list beyond this many triangles.
    int32_t triangle_limit = MAX_TRIANGLES;

    int32_t count() const { return static_cast<int32_t>(tris.size()); }
};

// Empties the model (its triangle limit stays) and makes room for 4,096
// triangles. Returns -1 when that
// room cannot be allocated.
int model_init(Model& model);

// Makes room for `triangles` in all without changing the contents; -1 when the
// memory cannot be had. A hint only: model_push grows the list as needed.
int model_reserve(Model& model, int64_t triangles);

// Appends a copy of the triangle and widens the box by its corners. Returns -1
// (the model unchanged) when the list would exceed the model's triangle limit
// or cannot grow.
int model_push(Model& model, const Triangle& tri);

// Appends copies of `count` triangles in order and widens the box, as
// model_push does one by one. Returns -1 (the model unchanged) when the list
// would exceed the model's triangle limit or cannot grow.
int model_push_all(Model& model, const Triangle* tris, std::size_t count);

// Makes room for `count` more triangles (doubling the list as model_push
// does); -1 when the list would exceed the model's triangle limit or cannot
// grow.
int model_make_room(Model& model, std::size_t count);

// Widens the box by the corners of the triangles from position `first` on,
// in order, as model_include_point does corner by corner.
void model_include_from(Model& model, std::size_t first);

// Appends make(0) .. make(count - 1), each a Triangle, in order, as
// model_push would one by one. Returns -1 (the model unchanged) as
// model_push_all does.
template <typename Make>
int model_push_each(Model& model, std::size_t count, Make make) {
    if (model_make_room(model, count) != 0) {
        return -1;
    }
    std::size_t first = model.tris.size();
    for (std::size_t i = 0; i < count; ++i) {
        model.tris.push_back(make(i));
    }
    model_include_from(model, first);
    return 0;
}

// Resets the box to the inverted state of a new model.
void model_reset_box(Model& model);

// Widens the box by one corner. Only finite coordinates count: a NaN or an
// infinity never moves the box.
inline void include_coordinate(float value, float& low, float& high) {
    low = (value < low && value >= -FLOAT_MAX) ? value : low;
    high = (value > high && value <= FLOAT_MAX) ? value : high;
}

inline void model_include_point(Model& model, const float p[3]) {
    include_coordinate(p[0], model.min_x, model.max_x);
    include_coordinate(p[1], model.min_y, model.max_y);
    include_coordinate(p[2], model.min_z, model.max_z);
}

// The box growing corner by corner with the three axes side by side in
// vector lanes (x, y, z; the fourth is ignored): the box model_include_point
// gives. A value that is not finite stands in as the far end of the box,
// which it can never pass; of two equal values (+0 and -0) the earlier
// stays.
class BoxLanes {
  public:
    // Starting from the model's box as it stands.
    explicit BoxLanes(const Model& model)
        : low_(_mm_setr_ps(model.min_x, model.min_y, model.min_z, 0.0f)),
          high_(_mm_setr_ps(model.max_x, model.max_y, model.max_z, 0.0f)) {}

    void include(__m128 corner) {
        const __m128 lowest = _mm_set1_ps(-FLOAT_MAX), highest = _mm_set1_ps(FLOAT_MAX);
        __m128 finite = _mm_and_ps(_mm_cmpge_ps(corner, lowest), _mm_cmple_ps(corner, highest));
        __m128 kept = _mm_and_ps(finite, corner);
        low_ = _mm_min_ps(_mm_or_ps(kept, _mm_andnot_ps(finite, highest)), low_);
        high_ = _mm_max_ps(_mm_or_ps(kept, _mm_andnot_ps(finite, lowest)), high_);
    }

    void store(Model& model) const;

  private:
    __m128 low_, high_;
};

// True when the model has nothing to draw: no triangles, or no corner with a
// finite coordinate on some axis (so its box is still inverted there).
bool model_is_empty(const Model& model);

// Scales v to unit length in place (multiplying by the reciprocal of the
// length) when the length exceeds 1e-10; otherwise leaves it unchanged.
void vec3_normalize(float v[3]);

// (b - a) x (c - a), each component as the difference of two products.
// Inline: every pass over a mesh calls it once per triangle.
inline void triangle_winding_normal(const float a[3], const float b[3], const float c[3],
                                    float out[3]) {
    float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    out[0] = e1[1] * e2[2] - e1[2] * e2[1];
    out[1] = e1[2] * e2[0] - e1[0] * e2[2];
    out[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

}  // namespace renderers
