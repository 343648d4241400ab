// The polyrender program: a Wavefront OBJ file to a PNG thumbnail, with
// render_meta on request; the file mode of trirender with OBJ input and no
// error counts. Its command line is read here, and the render run.
#pragma once

#include "renderers/program.h"

namespace renderers {

// The mode and values of polyrender's command line: the input and the output
// with the options after them, or the usage for fewer words.
RenderCommand parse_polyrender_command(int argc, char** argv);

// The whole program: the usage on standard error (exit 1), or the render.
// Returns the exit code.
int run_polyrender(int argc, char** argv);

}  // namespace renderers
