// `model_bin`, the mesh stream of the 3D viewer: uint32 object count; per
// object uint32 name length, the UTF-8 name, uint32 vertex count, float32
// x, y, z per vertex, uint32 triangle count, uint32 v1, v2, v3 per triangle
// (indices into the object's own vertices). Little-endian throughout.
#pragma once

#include <cstdio>

#include "renderers/lumrender/model_assembly.h"

namespace renderers::lumrender {

// One object per entry of the placed model, its vertices moved by their
// transforms. Returns false when writing to out fails.
bool write_model_bin(const PlacedModel& model, std::FILE* out);

}  // namespace renderers::lumrender
