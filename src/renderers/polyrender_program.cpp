/*
 * Runs the program from its command line to its exit code: the words become a RenderCommand, the
 * OBJ file is read into a Model, and finish_render does the rest. Too few words or an unreadable
 * input end the run before any rendering.
 */
#include "renderers/polyrender_program.h"

#include <cstdio>

#include "renderers/obj_reader.h"

namespace renderers {

namespace {

void print_polyrender_usage(const char* program) {
    std::fprintf(stderr,
                 "OBJ Thumbnail Renderer \xE2\x80\x94 brimlow.example\n"
                 "Usage: %s input.obj output.png [size] [--info] [--max-tris N]\n"
                 "\n"
                 "  size           Thumbnail pixel size (default: 256)\n"
                 "  --info         Print JSON metadata to stdout\n"
                 "  --max-tris     Max triangles for rendering (default: 500000)\n"
                 "\n"
                 "Built with zlib: PNG output is compressed.\n",
                 program);
}

}  // namespace

RenderCommand parse_polyrender_command(int argc, char** argv) {
    RenderCommand command;
    // The program name, input and output make three words; with fewer, the command keeps its
    // default mode, usage, which run_polyrender answers with the help text.
    if (argc < 3) {
        return command;
    }
    command.mode = RenderCommand::Mode::file;
    command.input = argv[1];
    command.output = argv[2];
    command.settings = parse_render_options(argc, argv, 3);
    return command;
}

int run_polyrender(int argc, char** argv) {
    keep_freed_memory();
    const RenderCommand command = parse_polyrender_command(argc, argv);
    if (command.mode != RenderCommand::Mode::file) {
        print_polyrender_usage(argv[0]);
        return EXIT_RENDER_USAGE;
    }
    const char* input = command.input.c_str();
    double t0 = get_time_ms();
    Model model;
    if (parse_obj(input, model) != 0) {
        return report_cannot_parse(input);
    }
    // The last argument reads the clock after parse_obj has returned, so the span from t0 covers
    // reading alone; false leaves out the error counts.
    return finish_render(model, input, command.output.c_str(), command.settings, false, t0,
                         get_time_ms());
}

}  // namespace renderers
