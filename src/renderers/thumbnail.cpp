/*
 * Turns a model into a PNG in a fixed order: orient, decimate, draw at double size, halve, write.
 * The model is changed in place, and the clock is read between stages, also when one fails, so the
 * times are filled in either way.
 */
#include "renderers/thumbnail.h"

#include <time.h>

#include <vector>

#include "renderers/decimate.h"
#include "renderers/orient.h"
#include "renderers/png_writer.h"
#include "renderers/raster.h"

namespace renderers {

double get_time_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

int render_thumbnail_png(Model& model, int32_t size, int32_t max_tris, const char* out_path,
                         ThumbnailTimes* times) {
    ThumbnailTimes local;
    ThumbnailTimes& stamps = times != nullptr ? *times : local;
    auto_orient_model(model);
    decimate_inplace(model, max_tris);
    stamps.drawn_triangles = model.count();
    stamps.prepared_ms = get_time_ms();

    int status = -1;
    std::vector<uint8_t> picture;
    {
        // The block frees the large buffer before writing: at size 256 it holds 512 x 512 pixels
        // of 8 bytes, 2 MiB.
        Framebuffer fb;
        if (fb_create(fb, 2 * size, 2 * size) == 0) {
            render_thumbnail(model, fb);
            stamps.rendered_ms = get_time_ms();
            picture = downscale_2x(fb.rgba.data(), fb.width, fb.height);
        } else {
            stamps.rendered_ms = get_time_ms();
        }
    }
    // An empty picture means that drawing or halving failed; the status stays -1.
    if (!picture.empty()) {
        status = write_png(out_path, picture.data(), size, size);
    }
    stamps.written_ms = get_time_ms();
    return status;
}

}  // namespace renderers
