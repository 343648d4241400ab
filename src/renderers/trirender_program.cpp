/*
 * Turns a command line into one of three kinds of work and hands back an exit code. The words are
 * first parsed into a RenderCommand, and its mode then selects a batch over the standard streams,
 * one render from a triangle stream or one render from an STL file. The two single renders share a
 * path: fill a Model, return early with an error code if that fails, then let finish_render
 * produce the output and the exit code.
 */
#include "renderers/trirender_program.h"

#include <cstdio>
#include <cstring>

#include "renderers/batch.h"
#include "renderers/stl_reader.h"
#include "renderers/triangle_stream.h"

namespace renderers {

namespace {

// The three %s take the same program name, so it is passed three times; a new usage line with its
// own %s needs another argument.
void print_trirender_usage(const char* program) {
    std::fprintf(stderr,
                 "STL Thumbnail Renderer \xE2\x80\x94 brimlow.example\n"
                 "Usage: %s input.stl output.png [size] [--info] [--max-tris N]\n"
                 "       %s --stdin  output.png [size] [--max-tris N]\n"
                 "       %s --batch  [size] [--max-tris N]\n"
                 "\n"
                 "  size           Thumbnail pixel size (default: 256)\n"
                 "  --info         Print JSON metadata to stdout\n"
                 "  --max-tris     Max triangles for rendering (default: 500000)\n"
                 "  --stdin        Read raw triangles from stdin (for 3MF support)\n"
                 "                 Format: uint32 count + count x 9 x float32\n"
                 "  --batch        Read input\\toutput lines from stdin, output JSON-Lines\n"
                 "\n"
                 "Built with zlib: PNG output is compressed.\n",
                 program, program, program);
}

int run_stl_file(const char* input, const char* output, const RenderSettings& settings) {
    double t0 = get_time_ms();
    Model model;
    if (read_stl_file(input, model) != 0) {
        return report_cannot_parse(input);
    }
    // The two times bracket the reading: t0 was taken before it, and the second call is evaluated
    // once the model is complete, before rendering begins.
    return finish_render(model, input, output, settings, true, t0, get_time_ms());
}

int run_triangle_stream(const char* output, const RenderSettings& settings) {
    double t0 = get_time_ms();
    Model model;
    // The stream reader fills a model that is already initialised, so this must succeed before the
    // first byte is read.
    if (model_init(model) != 0) {
        return report_cannot_parse("stdin");
    }
    switch (read_triangle_stream(stdin, model)) {
        case StreamResult::cannot_parse:
            return report_cannot_parse("stdin");
        case StreamResult::no_triangles:
            std::fprintf(stderr, "ERROR: No triangles in %s\n", "stdin");
            return EXIT_RENDER_NO_TRIANGLES;
        case StreamResult::ok:
            break;
    }
    return finish_render(model, "stdin", output, settings, true, t0, get_time_ms());
}

}  // namespace

RenderCommand parse_trirender_command(int argc, char** argv) {
    RenderCommand command;
    // Tested before the word count, because batch mode needs no output: "--batch" alone gives argc
    // 2, which the check below would turn into the usage.
    if (argc >= 2 && std::strcmp(argv[1], "--batch") == 0) {
        command.mode = RenderCommand::Mode::batch;
        command.settings = parse_render_options(argc, argv, 2, false);
        return command;
    }
    if (argc < 3) {
        // The mode keeps its default, which run_trirender answers with the usage.
        return command;
    }
    // Options start after the two fixed words: in "trirender a.stl a.png 128" the 128 is argv[3].
    command.settings = parse_render_options(argc, argv, 3);
    command.output = argv[2];
    if (std::strcmp(argv[1], "--stdin") == 0) {
        command.mode = RenderCommand::Mode::stream;
    } else {
        command.mode = RenderCommand::Mode::file;
        command.input = argv[1];
    }
    return command;
}

int run_trirender(int argc, char** argv) {
    keep_freed_memory();
    const RenderCommand command = parse_trirender_command(argc, argv);
    switch (command.mode) {
        case RenderCommand::Mode::batch:
            run_batch(command.settings.size, command.settings.max_tris, stdin, stdout, stderr);
            return EXIT_RENDER_OK;
        case RenderCommand::Mode::stream:
            // The pointers from c_str() stay valid for the whole render because command lives
            // until this function returns.
            return run_triangle_stream(command.output.c_str(), command.settings);
        case RenderCommand::Mode::file:
            return run_stl_file(command.input.c_str(), command.output.c_str(), command.settings);
        case RenderCommand::Mode::usage:
            break;
    }
    print_trirender_usage(argv[0]);
    return EXIT_RENDER_USAGE;
}

}  // namespace renderers
