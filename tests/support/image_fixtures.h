// Pictures for tests, made by the real encoders (libpng, libjpeg, libwebp)
// from pixel rows the test chooses, and a 1x1 GIF.
#pragma once

#include <png.h>
#include <webp/encode.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
// libjpeg's headers need FILE and size_t declared first.
#include <jpeglib.h>

namespace image_fixtures {

using Pixels = std::vector<std::uint8_t>;

// A PNG of 8-bit RGB pixels.
inline std::string png(int width, int height, const Pixels& rgb) {
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    description.width = static_cast<png_uint_32>(width);
    description.height = static_cast<png_uint_32>(height);
    description.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_get_memory_size(description, size, 0, rgb.data(), 0, nullptr);
    std::string bytes(size, '\0');
    png_image_write_to_memory(&description, bytes.data(), &size, 0, rgb.data(), 0, nullptr);
    bytes.resize(size);
    return bytes;
}

// A PNG of any kind, written by libpng's own writer: rows packed as the colour
// type and bit depth ask (16-bit samples big-endian), with a palette and
// transparency chunk when given, interlaced on request.
struct PngKind {
    int colour_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    std::vector<png_color> palette{};
    std::vector<png_byte> transparent{};  // tRNS of a palette image
    bool interlaced = false;
};

inline void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

inline std::string png_of_kind(int width, int height, const PngKind& kind, const Pixels& packed) {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &bytes, append_png_bytes, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 kind.bit_depth, kind.colour_type,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!kind.palette.empty()) {
        png_set_PLTE(png, info, kind.palette.data(), static_cast<int>(kind.palette.size()));
    }
    if (!kind.transparent.empty()) {
        png_set_tRNS(png, info, kind.transparent.data(), static_cast<int>(kind.transparent.size()),
                     nullptr);
    }
    png_write_info(png, info);
    const std::size_t stride = packed.size() / static_cast<std::size_t>(height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(const_cast<png_bytep>(&packed[static_cast<std::size_t>(y) * stride]));
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// A JPEG of pixels with `channels` bytes each in the colour space `space`
// (75 is libjpeg's default quality).
inline std::string jpeg(int width, int height, J_COLOR_SPACE space, int channels,
                        const Pixels& pixels, int quality = 75) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* output = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &output, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = channels;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(&pixels[cinfo.next_scanline * width * channels]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(output), size);
    std::free(output);
    return bytes;
}

// Takes over the buffer a WebP encoder returned.
inline std::string take_webp(std::uint8_t* output, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(output), size);
    WebPFree(output);
    return bytes;
}

// A lossless WebP of RGB pixels.
inline std::string webp_lossless_rgb(int width, int height, const Pixels& rgb) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &output);
    return take_webp(output, size);
}

// A lossless WebP of RGBA pixels.
inline std::string webp_lossless_rgba(int width, int height, const Pixels& rgba) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output);
    return take_webp(output, size);
}

// A lossy WebP of RGB pixels at quality 90.
inline std::string webp_lossy_rgb(int width, int height, const Pixels& rgb) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 90, &output);
    return take_webp(output, size);
}

// A 1x1 GIF89a with a two-colour table and a transparent colour.
inline std::string gif() {
    return std::string(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
        ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
        "D\x01\x00;",
        43);
}

}  // namespace image_fixtures
