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
    int32_t limit = model.triangle_limit;
    model = Model{};
    model.triangle_limit = limit;
    return model_reserve(model, kInitialCapacity);
}

int model_reserve(Model& model, int64_t triangles) {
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

void model_reset_box(Model& model) {
    model.min_x = model.min_y = model.min_z = FLOAT_MAX;
    model.max_x = model.max_y = model.max_z = -FLOAT_MAX;
}

bool model_is_empty(const Model& model) {
    return model.count() == 0 || model.min_x > model.max_x || model.min_y > model.max_y ||
           model.min_z > model.max_z;
}

void vec3_normalize(float v[3]) {
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 1e-10f) {
        float inverse = 1.0f / length;
        v[0] *= inverse;
        v[1] *= inverse;
        v[2] *= inverse;
    }
}

}  // namespace renderers
