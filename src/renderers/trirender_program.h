// The trirender program: an STL file, a raw triangle stream on standard input
// or a batch of files to PNG thumbnails, with render_meta on request. Its
// command line is read here, and each mode run to its exit code.
#pragma once

#include "renderers/program.h"

namespace renderers {

// The mode and values of trirender's command line: "--batch" and the options
// after it ("--info" is an ordinary word there); "--stdin" and the output,
// or the input and the output, each with the options after them. Fewer words
// ask for the usage.
RenderCommand parse_trirender_command(int argc, char** argv);

// The whole program: the usage on standard error (exit 1), or the mode run.
// Returns the exit code; batch mode always ends with 0.
int run_trirender(int argc, char** argv);

}  // namespace renderers
