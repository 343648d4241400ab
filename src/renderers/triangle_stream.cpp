/*
 * Reads counted triangles from an open stream, going forward without seeking, so that a pipe works
 * as input. The count is checked first, then the records are converted block by block and appended
 * to the model.
 */
#include "renderers/triangle_stream.h"

#include <cstring>

#include "renderers/file_handle.h"

namespace renderers {

namespace {

// Three corners of three 4-byte floats.
constexpr std::size_t kStreamRecordBytes = 36;

Triangle triangle_from_stream_record(const unsigned char* record) {
    Triangle tri;
    std::memcpy(tri.p0, record, sizeof tri.p0);
    std::memcpy(tri.p1, record + 12, sizeof tri.p1);
    std::memcpy(tri.p2, record + 24, sizeof tri.p2);
    // The normal follows from the order of the corners, so they must be copied first.
    triangle_winding_normal(tri.p0, tri.p1, tri.p2, tri.normal);
    vec3_normalize(tri.normal);
    return tri;
}

}  // namespace

StreamResult read_triangle_stream(std::FILE* input, Model& model) {
    unsigned char count_bytes[4];
    if (std::fread(count_bytes, 1, sizeof count_bytes, input) < sizeof count_bytes) {
        return StreamResult::cannot_parse;
    }
    // Held in 64 bits, so that a count of 2^31 or more stays positive and meets the limit check.
    int64_t announced = load_u32_le(count_bytes);
    if (announced == 0) {
        return StreamResult::no_triangles;
    }
    if (announced > MAX_TRIANGLES) {
        return StreamResult::cannot_parse;
    }
    int64_t records = read_record_blocks(
        input, kStreamRecordBytes, announced, [&](const unsigned char* block, std::size_t count) {
            return model_push_each(model, count, [&](std::size_t i) {
                return triangle_from_stream_record(block + i * kStreamRecordBytes);
            });
        });
    if (records < 0) {
        return StreamResult::cannot_parse;
    }
    model.vertex_count = static_cast<int32_t>(records);
    model.is_binary = 0;
    // A stream that announces triangles but ends before the first whole record counts as empty,
    // not as unreadable.
    return records == 0 ? StreamResult::no_triangles : StreamResult::ok;
}

}  // namespace renderers
