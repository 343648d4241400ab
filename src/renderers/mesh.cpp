/*
 * Grows a model's triangle list within its limit and keeps the bounding box in step with it.
 * Single and bulk appends both check the limit and secure memory before they touch the list, so a
 * refusal leaves list and box as they were. Bulk appends then widen the box in one vector pass
 * over the new triangles, starting from the box as it stands.
 */
#include "renderers/mesh.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace renderers {

namespace {

constexpr int32_t kInitialCapacity = 4096;

}  // namespace

int model_init(Model& model) {
    // Kept aside because assigning a fresh Model puts the limit back to MAX_TRIANGLES.
    int32_t limit = model.triangle_limit;
    model = Model{};
    model.triangle_limit = limit;
    return model_reserve(model, kInitialCapacity);
}

int model_reserve(Model& model, int64_t triangles) {
    // Zero and negative requests also end here, so the unsigned cast below only sees positive
    // numbers.
    if (triangles <= static_cast<int64_t>(model.tris.capacity())) {
        return 0;
    }
    try {
        model.tris.reserve(static_cast<std::size_t>(triangles));
    } catch (const std::bad_alloc&) {
        return -1;
    } catch (const std::length_error&) {
        return -1;
    }
    return 0;
}

int model_push(Model& model, const Triangle& tri) {
    if (model.count() >= model.triangle_limit) {
        return -1;
    }
    if (model.tris.size() == model.tris.capacity()) {
        // A full list of 4,096 grows to 8,192. The minimum matters at capacity 0, where doubling
        // alone would stay at 0.
        int64_t doubled =
            std::max<int64_t>(kInitialCapacity, 2 * static_cast<int64_t>(model.tris.capacity()));
        if (model_reserve(model, doubled) != 0) {
            return -1;
        }
    }
    model.tris.push_back(tri);
    model_include_point(model, tri.p0);
    model_include_point(model, tri.p1);
    model_include_point(model, tri.p2);
    return 0;
}

int model_make_room(Model& model, std::size_t count) {
    // Compared in 64 bits as room left: with a limit of 100 and 90 held, 10 more pass and 11 are
    // refused.
    if (static_cast<int64_t>(count) > int64_t{model.triangle_limit} - model.count()) {
        return -1;
    }
    std::size_t needed = model.tris.size() + count;
    if (needed <= model.tris.capacity()) {
        return 0;
    }
    int64_t doubled =
        std::max<int64_t>(kInitialCapacity, 2 * static_cast<int64_t>(model.tris.capacity()));
    // Whichever is larger: a full list of 4,096 asked for 10,000 more reserves 14,096, not 8,192.
    return model_reserve(model, std::max<int64_t>(doubled, static_cast<int64_t>(needed)));
}

void BoxLanes::store(Model& model) const {
    float lows[4], highs[4];
    _mm_storeu_ps(lows, low_);
    _mm_storeu_ps(highs, high_);
    model.min_x = lows[0];
    model.min_y = lows[1];
    model.min_z = lows[2];
    model.max_x = highs[0];
    model.max_y = highs[1];
    model.max_z = highs[2];
}

void model_include_from(Model& model, std::size_t first) {
    BoxLanes box(model);
    for (std::size_t i = first; i < model.tris.size(); ++i) {
        const Triangle& tri = model.tris[i];
        for (const float* corner : {tri.p0, tri.p1, tri.p2}) {
            box.include(_mm_setr_ps(corner[0], corner[1], corner[2], 0.0f));
        }
    }
    box.store(model);
}

// tris must not point into the model's own list, as a vector cannot insert a range of itself.
int model_push_all(Model& model, const Triangle* tris, std::size_t count) {
    if (model_make_room(model, count) != 0) {
        return -1;
    }
    std::size_t first = model.tris.size();
    model.tris.insert(model.tris.end(), tris, tris + count);
    model_include_from(model, first);
    return 0;
}

void model_reset_box(Model& model) {
    model.min_x = model.min_y = model.min_z = FLOAT_MAX;
    model.max_x = model.max_y = model.max_z = -FLOAT_MAX;
}

bool model_is_empty(const Model& model) {
    // The comparisons are strict, so a flat model, whose minimum equals its maximum on one axis,
    // is not empty.
    return model.count() == 0 || model.min_x > model.max_x || model.min_y > model.max_y ||
           model.min_z > model.max_z;
}

void vec3_normalize(float v[3]) {
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A NaN length fails this test too and leaves v as it is.
    if (length > 1e-10f) {
        float inverse = 1.0f / length;
        v[0] *= inverse;
        v[1] *= inverse;
        v[2] *= inverse;
    }
}

}  // namespace renderers
