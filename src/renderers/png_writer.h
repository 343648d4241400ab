// The finished thumbnail: the double-size frame buffer halved with a 2 x 2
// box filter and written as an 8-bit RGBA PNG with one IDAT chunk (zlib,
// level 6) and chunk checksums from the renderers' own CRC-32 table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace renderers {

// (width / 2) x (height / 2) RGBA pixels, each byte the mean of its 2 x 2
// source block truncated towards zero. Empty when memory runs out.
std::vector<uint8_t> downscale_2x(const uint8_t* pixels, int32_t width, int32_t height);

// Writes the PNG at path by way of a temporary sibling that replaces path
// only once complete. 0 on success; -1 when the file cannot be created,
// compression fails or a write falls short, and then nothing is left at path
// (an existing file there stays as it was).
int write_png(const char* path, const uint8_t* pixels, int32_t width, int32_t height);

// The CRC-32 of the PNG standard continued from crc (0 starts a checksum).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, std::size_t length);

}  // namespace renderers
