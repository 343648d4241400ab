/*
 * Holds the steps the renderer programs share: options are turned into RenderSettings, and
 * finish_render takes a model already read through metadata, thumbnail and summary. Each failure
 * prints its message and returns the exit code for the caller to pass on.
 */
#include "renderers/program.h"

#include <malloc.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "renderers/render_meta.h"

namespace renderers {

int32_t leading_int(const char* word) {
    while (std::isspace(static_cast<unsigned char>(*word))) {
        ++word;
    }
    bool negative = false;
    if (*word == '+' || *word == '-') {
        negative = *word == '-';
        ++word;
    }
    int64_t value = 0;
    for (; *word >= '0' && *word <= '9'; ++word) {
        value = value * 10 + (*word - '0');
        // Too large a value is held at 2147483648, so further digits cannot overflow the 64-bit
        // sum. Negated it is exactly the lowest 32-bit integer; positive it is cut to INT32_MAX
        // below.
        if (value > INT32_MAX) {
            value = int64_t{INT32_MAX} + 1;
        }
    }
    value = negative ? -value : value;
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

RenderSettings parse_render_options(int argc, char** argv, int first, bool accept_info) {
    RenderSettings settings;
    for (int i = first; i < argc; ++i) {
        const char* word = argv[i];
        if (accept_info && std::strcmp(word, "--info") == 0) {
            settings.info = true;
        } else if (std::strcmp(word, "--max-tris") == 0 && i + 1 < argc) {
            // Steps over the number as well, so that it is not read again as a size. When
            // "--max-tris" is the last word, the test above fails and the word is treated as a
            // size, with the number 0.
            int32_t budget = leading_int(argv[++i]);
            settings.max_tris = budget < MIN_MAX_TRIS ? MIN_MAX_TRIS : budget;
        } else {
            int32_t size = leading_int(word);
            if (size >= MIN_THUMB_SIZE && size <= MAX_THUMB_SIZE) {
                settings.size = size;
            }
        }
    }
    return settings;
}

void keep_freed_memory() {
    constexpr int kLargeBytes = 1 << 30;
    mallopt(M_MMAP_THRESHOLD, kLargeBytes);
    mallopt(M_TRIM_THRESHOLD, kLargeBytes);
}

int report_cannot_parse(const char* name) {
    std::fprintf(stderr, "ERROR: Cannot parse %s\n", name);
    return EXIT_RENDER_INPUT;
}

int finish_render(Model& model, const char* name, const char* out_path,
                  const RenderSettings& settings, bool with_quality, double t0, double t1) {
    if (model_is_empty(model)) {
        std::fprintf(stderr, "ERROR: No triangles in %s\n", name);
        return EXIT_RENDER_NO_TRIANGLES;
    }
    // Taken before rendering, which gets the model as modifiable, so the summary reports the
    // triangles as read.
    int32_t triangle_count = model.count();
    if (settings.info) {
        std::string line = format_render_meta(describe_model(model, with_quality));
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed before the thumbnail is made, so the metadata is out even if the PNG then fails.
        std::fflush(stdout);
    }
    ThumbnailTimes times;
    int written = render_thumbnail_png(model, settings.size, settings.max_tris, out_path, &times);
    if (written != 0) {
        std::fprintf(stderr, "ERROR: Cannot write PNG: %s\n", out_path);
        return EXIT_RENDER_INPUT;
    }
    // The stages follow on from each other, so they add up to the total: clock readings of 100,
    // 150, 170, 200 and 210 give parse 50, decimate 20, render 30, write 10 and total 110.
    std::fprintf(stderr,
                 "OK %s: %d tris (dec %d), %dx%d, parse=%.1fms decimate=%.1fms render=%.1fms "
                 "write=%.1fms total=%.1fms\n",
                 name, triangle_count, times.drawn_triangles, settings.size, settings.size, t1 - t0,
                 times.prepared_ms - t1, times.rendered_ms - times.prepared_ms,
                 times.written_ms - times.rendered_ms, times.written_ms - t0);
    return EXIT_RENDER_OK;
}

}  // namespace renderers
