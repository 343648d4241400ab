// The lumrender program: 3MF model XML on standard input to a PNG thumbnail,
// object pictures and the model's figures (render mode), or a 3MF archive on
// standard input to the viewer's binary mesh stream (mesh mode). Its command
// line is read here, and each mode run to its exit code.
#pragma once

#include <cstdint>
#include <limits>

#include "renderers/lumrender/render_3mf.h"

namespace renderers::lumrender {

// What lumrender's command line asks for.
struct LumrenderCommand {
    enum class Mode { usage, render, mesh };
    Mode mode = Mode::usage;
    RenderRequest render;                                            // render mode
    uint64_t max_mesh_bytes = std::numeric_limits<uint64_t>::max();  // mesh mode
};

// "--parse-3mf", alone or with "--max-bytes" and a positive decimal number,
// asks for the mesh mode; "--render-3mf", the output, a size from
// MIN_THUMB_SIZE to MAX_THUMB_SIZE and any of "--max-tris N" (at least
// MIN_MAX_TRIS) and "--per-object prefix" for the render mode. Anything else,
// an unknown option or one without its value, asks for the usage.
LumrenderCommand parse_lumrender_command(int argc, char** argv);

// The whole program: the usage on standard error (exit 1), or the mode run.
// Whatever the input does, it ends in a message and an exit code, never in
// a crash. Returns the exit code.
int run_lumrender(int argc, char** argv);

}  // namespace renderers::lumrender
