// Auto-orientation: before a thumbnail is drawn, the mesh is turned about the
// origin so that a large outside face, one the part could lie on, points down
// (0, -1, 0), minus Y being down in the rendered view.
#pragma once

#include "renderers/mesh.h"

namespace renderers {

// Above this many triangles the model is left as it is.
constexpr int32_t ORIENT_TRIANGLE_LIMIT = 2'000'000;

// Either leaves the model unchanged (no triangles, too many, a box diagonal
// below 1e-6, no usable face, the chosen face already down) or multiplies
// every corner and stored normal by one rotation and recomputes the box.
// The count and the order of the triangles never change.
void auto_orient_model(Model& model);

}  // namespace renderers
