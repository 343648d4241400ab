// Thinning a large mesh before rasterising: an evenly strided subset of the
// triangle list is kept at the front of the list. The box and the reported
// figures stay those of the whole mesh, so the view stays framed on it.
#pragma once

#include <cstdint>

#include "renderers/mesh.h"

namespace renderers {

// Keeps at most `target` triangles: positions 0, step, 2*step, ... with step
// count / target rounded down but at least 2, stopping at the target. Nothing
// changes when the count is not above the target; a target of 0 or below
// leaves no triangles.
void decimate_inplace(Model& model, int32_t target);

}  // namespace renderers
