// A PNG file decoded with libpng into 8-bit RGBA, for tests that look at
// the pictures a renderer drew.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

struct Picture {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return &rgba[4 * (y * width + x)];
    }
    // Pixels that differ from the background (245, 245, 245).
    std::size_t drawn_pixels() const;
};

inline std::size_t Picture::drawn_pixels() const {
    std::size_t drawn = 0;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        if (rgba[i] != 245 || rgba[i + 1] != 245 || rgba[i + 2] != 245) {
            ++drawn;
        }
    }
    return drawn;
}

// Decodes a PNG file; ok is false when it cannot be read.
inline Picture decode_png(const std::string& path) {
    Picture picture;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return picture;
    }
    image.format = PNG_FORMAT_RGBA;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return picture;
    }
    picture.width = image.width;
    picture.height = image.height;
    picture.ok = true;
    return picture;
}

}  // namespace test_support
