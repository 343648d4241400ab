/*
 * Halves RGBA pictures and writes them as PNG files, two separate jobs that a caller runs one
 * after the other. For writing, the rows are compressed into one block, wrapped with the header
 * into chunks, and the whole file is built in memory before the disk is touched. The bytes then go
 * to a temporary file, which is renamed to the wanted path only after it has been written and
 * closed without error. The only state kept between calls is the checksum table, built on first
 * use.
 */
#include "renderers/png_writer.h"

#include <emmintrin.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace renderers {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Entry n is the remainder of the single byte n, worked out bit by bit, lowest bit first, with the
// reflected CRC-32 polynomial. For n = 128 seven shifts bring the set bit down to 1, and the
// eighth step leaves 0xEDB88320. The static local is filled once, even if several threads ask for
// it at the same time.
const std::array<uint32_t, 256>& crc_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            }
            entries[n] = c;
        }
        return entries;
    }();
    return table;
}

// PNG stores its integers with the highest byte first, so shifts are used instead of copying
// memory: 256 becomes 0, 0, 1, 0 on any machine.
void append_u32_be(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Length, type, data and the CRC-32 over type and data.
void append_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data,
                  std::size_t length) {
    const uint8_t* type_bytes = reinterpret_cast<const uint8_t*>(type);
    append_u32_be(out, static_cast<uint32_t>(length));
    out.insert(out.end(), type_bytes, type_bytes + 4);
    out.insert(out.end(), data, data + length);
    append_u32_be(out, crc32_update(crc32_update(0, type_bytes, 4), data, length));
}

std::vector<uint8_t> header_data(int32_t width, int32_t height) {
    std::vector<uint8_t> data;
    append_u32_be(data, static_cast<uint32_t>(width));
    append_u32_be(data, static_cast<uint32_t>(height));
    const uint8_t rest[5] = {8, 6, 0, 0, 0};  // depth, RGBA, deflate, no filter, no interlace
    data.insert(data.end(), rest, rest + 5);
    return data;
}

// Rows each led by filter type 0, compressed as one zlib stream at level 6.
bool compress_rows(const uint8_t* pixels, int32_t width, int32_t height,
                   std::vector<uint8_t>& out) {
    std::size_t row_bytes = 4 * static_cast<std::size_t>(width);
    // One extra byte per row holds the filter type: a 256 x 256 picture has rows of 1025 bytes,
    // 262400 in all.
    std::vector<uint8_t> raw((row_bytes + 1) * static_cast<std::size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = raw.data() + static_cast<std::size_t>(y) * (row_bytes + 1);
        row[0] = 0;
        std::memcpy(row + 1, pixels + static_cast<std::size_t>(y) * row_bytes, row_bytes);
    }
    // compressBound gives the largest size the stream can take, so one call has enough room.
    // compress2 reads length as the capacity and overwrites it with the size used, to which the
    // second resize cuts the buffer.
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    out.resize(length);
    if (compress2(out.data(), &length, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
        return false;
    }
    out.resize(length);
    return true;
}

bool encode_png(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& png) {
    std::vector<uint8_t> idat;
    if (!compress_rows(pixels, width, height, idat)) {
        return false;
    }
    std::vector<uint8_t> ihdr = header_data(width, height);
    // 57 is everything but the compressed data: 8 bytes of signature, 13 of header data, and 12
    // (length, type, checksum) for each of the three chunks.
    png.reserve(57 + idat.size());
    png.insert(png.end(), kSignature, kSignature + 8);
    append_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    append_chunk(png, "IDAT", idat.data(), idat.size());
    // An empty chunk: with length 0 the null pointer is never read, and the checksum covers the
    // type alone.
    append_chunk(png, "IEND", nullptr, 0);
    return true;
}

bool write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may fail to reach the disk only here or at the close, so both results count.
    // Each call stands to the left of its && so that it runs even after an earlier failure;
    // otherwise the file would stay open.
    written = std::fflush(file) == 0 && written;
    return std::fclose(file) == 0 && written;
}

// Output pixels of one row from the two source rows, four at a time (eight
// source pixels of each row): every byte the sum of its four source bytes in
// 16 bits, shifted right by 2. Returns how many output pixels were made.
std::size_t halve_rows_four_pixels_at_a_time(const uint8_t* top, const uint8_t* bottom,
                                             uint8_t* target, std::size_t out_pixels) {
    // Four bytes add up to at most 1020, which fits a 16-bit lane, and the shift brings that back
    // to at most 255, so the final packing never clips. With 10 output pixels the loop makes 8 and
    // leaves 2 to the caller.
    const __m128i zero = _mm_setzero_si128();
    std::size_t done = 0;
    for (; done + 4 <= out_pixels; done += 4) {
        __m128i sums[2];
        for (int half = 0; half < 2; ++half) {
            std::size_t offset = 8 * done + 16 * static_cast<std::size_t>(half);
            __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + offset));
            __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + offset));
            // Source pixels 0 and 1, then 2 and 3, as 16-bit lanes.
            __m128i first =
                _mm_add_epi16(_mm_unpacklo_epi8(upper, zero), _mm_unpacklo_epi8(lower, zero));
            __m128i second =
                _mm_add_epi16(_mm_unpackhi_epi8(upper, zero), _mm_unpackhi_epi8(lower, zero));
            // Left and right neighbours added: two output pixels.
            sums[half] = _mm_srli_epi16(
                _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second)),
                2);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * done),
                         _mm_packus_epi16(sums[0], sums[1]));
    }
    return done;
}

}  // namespace

// An odd last column or row is dropped: 5 x 5 pixels give 2 x 2. The stride still counts the full
// source width, so each row starts at the right place.
std::vector<uint8_t> downscale_2x(const uint8_t* pixels, int32_t width, int32_t height) {
    int32_t out_width = width / 2;
    int32_t out_height = height / 2;
    std::vector<uint8_t> out;
    try {
        out.resize(4 * static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height));
    } catch (const std::bad_alloc&) {
        return {};
    }
    std::size_t stride = 4 * static_cast<std::size_t>(width);
    for (int32_t y = 0; y < out_height; ++y) {
        const uint8_t* top = pixels + 2 * static_cast<std::size_t>(y) * stride;
        uint8_t* target =
            out.data() + 4 * static_cast<std::size_t>(y) * static_cast<std::size_t>(out_width);
        std::size_t done = halve_rows_four_pixels_at_a_time(top, top + stride, target,
                                                            static_cast<std::size_t>(out_width));
        // The pixels left over from the groups of four, byte by byte with the same sum and shift,
        // so both ways give equal results. For i = 5 (pixel 1, green) left is 9, the green of
        // source pixel 2, and left + 4 is that of pixel 3.
        for (std::size_t i = 4 * done; i < 4 * static_cast<std::size_t>(out_width); ++i) {
            std::size_t left = 2 * i - i % 4;  // same byte of the left source pixel
            unsigned sum = top[left] + top[left + 4] + top[stride + left] + top[stride + left + 4];
            target[i] = static_cast<uint8_t>(sum >> 2);
        }
    }
    return out;
}

int write_png(const char* path, const uint8_t* pixels, int32_t width, int32_t height) {
    std::vector<uint8_t> png;
    try {
        if (!encode_png(pixels, width, height, png)) {
            return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The temporary name lies in the same directory, as a rename cannot cross file systems, and
    // the process id keeps two processes writing the same path apart.
    std::string temporary = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
    if (!write_whole_file(temporary, png) || std::rename(temporary.c_str(), path) != 0) {
        std::remove(temporary.c_str());
        return -1;
    }
    return 0;
}

// The inversions at entry and exit cancel out between calls, so a checksum can be continued: type
// first, then data, gives the same value as both in one run. Length 0 returns crc unchanged.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, std::size_t length) {
    const std::array<uint32_t, 256>& table = crc_table();
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace renderers
