// Small helpers of the renderer library for C stdio files: an owning handle,
// block-wise reading of fixed-size little-endian records, and the reading of
// numbers from text lines as the C "%f" conversion does.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace renderers {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

inline FileHandle open_file(const char* path, const char* mode) {
    return FileHandle(std::fopen(path, mode));
}

static_assert(std::endian::native == std::endian::little,
              "mesh records are read by copying little-endian bytes");

inline uint32_t load_u32_le(const unsigned char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Reads up to max_records records of record_size bytes in large blocks and
// hands the whole records of each block to on_block(const unsigned char*
// records, std::size_t count); a trailing partial record is dropped. Returns
// the number of records handed over, or -1 when on_block returned non-zero or
// no block buffer could be allocated.
template <typename OnBlock>
int64_t read_record_blocks(std::FILE* file, std::size_t record_size, int64_t max_records,
                           OnBlock on_block) {
    constexpr std::size_t kBlockBytes = 1 << 20;
    std::vector<unsigned char> block;
    try {
        block.resize(kBlockBytes / record_size * record_size);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int64_t records = 0;
    while (records < max_records) {
        int64_t wanted = std::min<int64_t>(max_records - records,
                                           static_cast<int64_t>(block.size() / record_size));
        std::size_t bytes = static_cast<std::size_t>(wanted) * record_size;
        std::size_t got = std::fread(block.data(), 1, bytes, file);
        std::size_t whole = got / record_size;
        if (whole > 0 && on_block(block.data(), whole) != 0) {
            return -1;
        }
        records += static_cast<int64_t>(whole);
        if (got < bytes) {
            break;
        }
    }
    return records;
}

// As read_record_blocks, handing each record to on_record(const unsigned
// char*) on its own.
template <typename OnRecord>
int64_t read_records(std::FILE* file, std::size_t record_size, int64_t max_records,
                     OnRecord on_record) {
    return read_record_blocks(file, record_size, max_records,
                              [&](const unsigned char* records, std::size_t count) {
                                  for (std::size_t i = 0; i < count; ++i) {
                                      if (on_record(records + i * record_size) != 0) {
                                          return -1;
                                      }
                                  }
                                  return 0;
                              });
}

// Reads up to `count` whitespace-separated floating-point numbers from text
// into out[0..count), as sscanf("%f %f %f") would. Values the text does not
// supply keep their previous contents. Returns how many were read.
int read_floats(const char* text, float* out, int count);

}  // namespace renderers
