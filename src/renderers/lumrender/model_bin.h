// `model_bin`, the mesh stream of the 3D viewer: uint32 object count; per
// object uint32 name length, the UTF-8 name, uint32 vertex count, float32
// x, y, z per vertex, uint32 triangle count, uint32 v1, v2, v3 per triangle
// (indices into the object's own vertices). Little-endian throughout.
#pragma once

#include <cstdint>
#include <cstdio>

#include "renderers/lumrender/model_assembly.h"

namespace renderers::lumrender {

// Exit code of mesh mode when the stream would be larger than --max-bytes.
inline constexpr int EXIT_MODEL_BIN_TOO_LARGE = 4;

// The byte length write_model_bin writes for the model, known before any
// vertex is placed: components can place one mesh thousands of times, so a
// small archive can stand for a stream of gigabytes.
uint64_t model_bin_size(const PlacedModel& model);

// One object per entry of the placed model, its vertices moved by their
// transforms. Returns false when writing to out fails.
bool write_model_bin(const PlacedModel& model, std::FILE* out);

}  // namespace renderers::lumrender
