// `triangle_stream`: raw triangles on standard input for trirender's stream
// mode: an unsigned 32-bit little-endian count, then count records of nine
// little-endian float32 corner coordinates. No normals travel in the stream.
#pragma once

#include <cstdio>

#include "renderers/mesh.h"

namespace renderers {

enum class StreamResult {
    ok,
    cannot_parse,  // fewer than 4 bytes, a count above MAX_TRIANGLES, no memory
    no_triangles,  // a count of 0, or not one whole record
};

// Reads the stream into the model, each record with its normal computed from
// the corners and normalised. A stream shorter than its count gives its whole
// records; memory is taken only for records that arrive. vertex_count is the
// number of records, is_binary 0.
StreamResult read_triangle_stream(std::FILE* input, Model& model);

}  // namespace renderers
