// Reading Wavefront OBJ geometry into a Model: vertex positions ("v") and
// polygon faces ("f"), fan-triangulated; everything else in the file is
// skipped. The reader prints nothing.
#pragma once

#include "renderers/mesh.h"

namespace renderers {

// Initialises the model and fills it: 0 when the file could be read (with or
// without triangles), -1 when it cannot be opened or a list cannot grow
// (the model's triangle limit or memory). vertex_count is the number of
// vertex records read, is_binary 0.
int parse_obj(const char* path, Model& model);

}  // namespace renderers
