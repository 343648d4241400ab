/*
 * Decides whether a file is binary or ASCII STL and reads it into a Model. read_stl_file empties
 * the model, asks is_binary_stl and hands the path to one of the two parsers; detection and
 * parsing each open the file themselves, so the parser starts at the first byte. The binary parser
 * takes fixed-size records in blocks, while the ASCII parser gathers one facet at a time from its
 * lines. Both set vertex_count to a number of triangles, not of corners.
 */
#include "renderers/stl_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "renderers/file_handle.h"

namespace renderers {

namespace {

// 80 bytes of free text, then the triangle count as a 32-bit little-endian number.
constexpr std::size_t kHeaderBytes = 84;
// Twelve floats (normal and three corners) make 48 bytes; the last two bytes of a record are
// stepped over unread.
constexpr std::size_t kRecordBytes = 50;
constexpr int kSniffBytes = 1023;
constexpr int kAsciiLineBuffer = 512;

// Length of a regular file, or -1 when the file is something else (a pipe)
// or cannot be examined.
int64_t regular_file_size(std::FILE* file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool starts_with_solid(const unsigned char* bytes) { return std::memcmp(bytes, "solid", 5) == 0; }

// The first 1,023 bytes, up to the first zero byte, in lower case hold both
// "facet" and "normal".
bool sniff_has_ascii_keywords(std::FILE* file) {
    // One byte more than is read, for the terminator that strstr needs.
    char text[kSniffBytes + 1];
    std::rewind(file);
    std::size_t got = std::fread(text, 1, kSniffBytes, file);
    text[got] = '\0';
    for (std::size_t i = 0; i < got; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            text[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return std::strstr(text, "facet") != nullptr && std::strstr(text, "normal") != nullptr;
}

// Copies bytes instead of casting the pointer, because records are 50 bytes apart and so their
// floats need not be aligned. The bytes keep their order, so the host's floats must be laid out as
// in the file.
void load_floats(const unsigned char* bytes, float* out, int count) {
    std::memcpy(out, bytes, sizeof(float) * static_cast<std::size_t>(count));
}

Triangle triangle_from_record(const unsigned char* record) {
    Triangle tri;
    load_floats(record, tri.normal, 3);
    load_floats(record + 12, tri.p0, 3);
    load_floats(record + 24, tri.p1, 3);
    load_floats(record + 36, tri.p2, 3);
    return tri;
}

const char* skip_blanks(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return text;
}

}  // namespace

int is_binary_stl(const char* path) {
    FileHandle file = open_file(path, "rb");
    if (!file) {
        // The binary parser meets the same obstacle and returns -1, so the caller still learns of
        // the failure.
        return 1;
    }
    unsigned char header[kHeaderBytes];
    if (std::fread(header, 1, kHeaderBytes, file.get()) < kHeaderBytes) {
        return 1;
    }
    bool solid = starts_with_solid(header);
    // The word "solid" alone does not settle it, since a binary header may begin with it too; the
    // facet keywords must also be there.
    if (solid && sniff_has_ascii_keywords(file.get())) {
        return 0;
    }
    int64_t announced = load_u32_le(header + 80);
    // Worked out in 64 bits, as a count near 2^32 would overflow 32. For 12 triangles it is 84 +
    // 600 = 684, and lengths from 682 to 686 pass as binary. With any other length the word
    // "solid" decides.
    int64_t expected = static_cast<int64_t>(kHeaderBytes) + 50 * announced;
    std::FILE* raw = file.get();
    std::fseek(raw, 0, SEEK_END);
    int64_t size = std::ftell(raw);
    if (size >= expected - 2 && size <= expected + 2) {
        return 1;
    }
    return solid ? 0 : 1;
}

int parse_stl_binary(const char* path, Model& model) {
    FileHandle file = open_file(path, "rb");
    if (!file) {
        return -1;
    }
    unsigned char header[kHeaderBytes];
    if (std::fread(header, 1, kHeaderBytes, file.get()) < kHeaderBytes) {
        return -1;
    }
    int64_t announced = load_u32_le(header + 80);
    if (announced == 0) {
        return 0;
    }
    if (announced > MAX_TRIANGLES) {
        return -1;
    }
    // Take memory only for the records the file really holds, never for what
    // its header claims.
    int64_t size = regular_file_size(file.get());
    // A header announcing 1,000,000 triangles in a file of 284 bytes reserves room for (284 - 84)
    // / 50 = 4. Where the length is unknown, as for a pipe, nothing is reserved ahead.
    if (size >= 0) {
        int64_t present = (size - static_cast<int64_t>(kHeaderBytes)) / kRecordBytes;
        if (model_reserve(model, model.count() + std::min(announced, present)) != 0) {
            return -1;
        }
    }
    model.is_binary = 1;
    int64_t read = read_record_blocks(
        file.get(), kRecordBytes, announced, [&](const unsigned char* records, std::size_t count) {
            // A failure to store a block makes the result negative, which is turned into -1 below.
            return model_push_each(model, count, [&](std::size_t i) {
                return triangle_from_record(records + i * kRecordBytes);
            });
        });
    if (read < 0) {
        return -1;
    }
    model.vertex_count = static_cast<int32_t>(read);
    return 0;
}

int parse_stl_ascii(const char* path, Model& model) {
    FileHandle file = open_file(path, "r");
    if (!file) {
        return -1;
    }
    model.is_binary = 0;
    // One triangle is reused for each facet: "facet normal" restarts the corner count, "vertex"
    // lines fill the corners in order, and "endfacet" stores a copy.
    Triangle scratch{};
    float* corners[3] = {scratch.p0, scratch.p1, scratch.p2};
    int corner = 0;
    char line[kAsciiLineBuffer];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        const char* text = skip_blanks(line);
        if (std::strncmp(text, "facet normal", 12) == 0) {
            corner = 0;
            read_floats(text + 12, scratch.normal, 3);
        } else if (std::strncmp(text, "vertex", 6) == 0) {
            // A fourth vertex in a facet is ignored; without this test it would index past
            // corners.
            if (corner <= 2) {
                read_floats(text + 6, corners[corner], 3);
                ++corner;
            }
        } else if (std::strncmp(text, "endfacet", 8) == 0) {
            // A facet with fewer than three vertices is dropped and reading goes on; a failed push
            // ends it.
            if (corner == 3 && model_push(model, scratch) != 0) {
                return -1;
            }
        }
    }
    model.vertex_count = model.count();
    return 0;
}

int read_stl_file(const char* path, Model& model) {
    if (model_init(model) != 0) {
        return -1;
    }
    return is_binary_stl(path) ? parse_stl_binary(path, model) : parse_stl_ascii(path, model);
}

}  // namespace renderers
