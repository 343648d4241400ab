// From a model as read to the PNG thumbnail: auto-orientation, decimation to
// the triangle budget, drawing at twice the size, downscale and PNG writing,
// with the times of the stages. Every renderer program draws through this.
#pragma once

#include <cstdint>

#include "renderers/mesh.h"

namespace renderers {

constexpr int32_t DEFAULT_THUMB_SIZE = 256;
constexpr int32_t MIN_THUMB_SIZE = 32;
constexpr int32_t MAX_THUMB_SIZE = 2048;
constexpr int32_t DEFAULT_MAX_TRIS = 500'000;
constexpr int32_t MIN_MAX_TRIS = 1000;

// Milliseconds of a monotonic clock.
double get_time_ms();

// Clock readings after the stages, and the triangles left for drawing.
struct ThumbnailTimes {
    double prepared_ms = 0;  // after orientation and decimation
    double rendered_ms = 0;  // after drawing
    double written_ms = 0;   // after downscale and writing
    int32_t drawn_triangles = 0;
};

// Orients and decimates the model in place, then draws it and writes a
// size x size PNG to out_path. Returns 0 on success, -1 when the picture
// cannot be made or written (no file is then left at out_path).
int render_thumbnail_png(Model& model, int32_t size, int32_t max_tris, const char* out_path,
                         ThumbnailTimes* times);

}  // namespace renderers
