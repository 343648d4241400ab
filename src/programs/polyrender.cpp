// polyrender: Wavefront OBJ file to PNG thumbnail, with render_meta on
// request; the file mode of trirender with OBJ input and no error counts.
#include <cstdio>

#include "renderers/obj_reader.h"
#include "renderers/program.h"

namespace {

using namespace renderers;

void print_usage(const char* program) {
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

int main(int argc, char** argv) {
    keep_freed_memory();
    if (argc < 3) {
        print_usage(argv[0]);
        return EXIT_RENDER_USAGE;
    }
    const char* input = argv[1];
    RenderSettings settings = parse_render_options(argc, argv, 3);
    double t0 = get_time_ms();
    Model model;
    if (parse_obj(input, model) != 0) {
        return report_cannot_parse(input);
    }
    return finish_render(model, input, argv[2], settings, false, t0, get_time_ms());
}
