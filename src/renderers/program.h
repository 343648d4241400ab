// What the renderer programs share: reading their options, the steps after a
// model has been read (render_meta, thumbnail, summary line) and their
// messages and exit codes. Errors go to standard error as one "ERROR: " line;
// standard output carries nothing but render_meta.
#pragma once

#include <cstdint>
#include <string>

#include "renderers/mesh.h"
#include "renderers/thumbnail.h"

namespace renderers {

constexpr int EXIT_RENDER_OK = 0;
constexpr int EXIT_RENDER_USAGE = 1;
constexpr int EXIT_RENDER_INPUT = 2;  // input unreadable, or PNG not written
constexpr int EXIT_RENDER_NO_TRIANGLES = 3;

struct RenderSettings {
    int32_t size = DEFAULT_THUMB_SIZE;
    int32_t max_tris = DEFAULT_MAX_TRIS;
    bool info = false;
};

// What a command line of trirender or polyrender asks for.
struct RenderCommand {
    enum class Mode { usage, file, stream, batch };
    Mode mode = Mode::usage;
    std::string input;   // file mode: the model file
    std::string output;  // file and stream mode: the PNG to write
    RenderSettings settings;
};

// The leading decimal integer of a word as atoi reads it (0 when there is
// none), kept within the 32-bit range.
int32_t leading_int(const char* word);

// Options from argv[first] on, left to right: "--info"; "--max-tris" and the
// next word (its number, at least MIN_MAX_TRIS); any other word whose number
// lies from MIN_THUMB_SIZE to MAX_THUMB_SIZE is the size, others are ignored.
// With accept_info false, "--info" is just another word.
RenderSettings parse_render_options(int argc, char** argv, int first, bool accept_info = true);

// Keeps large freed blocks in the process for the next allocation: a render
// allocates and frees the same large buffers (mesh, tables, frame buffer,
// pictures) stage after stage and job after job, and handing each back to
// the kernel makes it fault the pages in again. Call once at start-up.
void keep_freed_memory();

// "ERROR: Cannot parse <name>" on standard error; returns EXIT_RENDER_INPUT.
int report_cannot_parse(const char* name);

// Everything after reading in file and stream mode: the no-triangles message,
// render_meta with "--info" (the error counts only with with_quality), the
// thumbnail, and the summary line or the write error. t0 and t1 are the clock
// at the start and after reading. Returns the exit code.
int finish_render(Model& model, const char* name, const char* out_path,
                  const RenderSettings& settings, bool with_quality, double t0, double t1);

}  // namespace renderers
