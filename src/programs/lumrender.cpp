// lumrender: 3MF model XML on standard input to a PNG thumbnail, object
// pictures and the model's figures (render mode), or a 3MF archive on
// standard input to the viewer's binary mesh stream (mesh mode).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "renderers/lumrender/model_archive.h"
#include "renderers/lumrender/model_assembly.h"
#include "renderers/lumrender/model_bin.h"
#include "renderers/lumrender/model_document.h"
#include "renderers/lumrender/render_3mf.h"
#include "renderers/program.h"
#include "renderers/thumbnail.h"

namespace {

using namespace renderers;
using namespace renderers::lumrender;

void print_usage(const char* program) {
    std::fprintf(
        stderr,
        "3MF Thumbnail Renderer \xE2\x80\x94 brimlow.example\n"
        "Usage: %s --render-3mf output.png size [--max-tris N] [--per-object prefix]\n"
        "       %s --parse-3mf\n"
        "\n"
        "  --render-3mf   Read 3MF model XML documents from stdin, write a size x size\n"
        "                 PNG thumbnail and print JSON metadata to stdout\n"
        "  size           Thumbnail pixel size (%d to %d)\n"
        "  --max-tris     Max triangles for rendering (default: %d)\n"
        "  --per-object   Also write prefix0.png, prefix1.png, ... for the first %zu objects\n"
        "  --parse-3mf    Read a 3MF archive from stdin, write the binary mesh stream\n"
        "                 (model_bin) to stdout\n",
        program, program, MIN_THUMB_SIZE, MAX_THUMB_SIZE, DEFAULT_MAX_TRIS, MAX_OBJECT_PICTURES);
}

// Words after "--render-3mf"; false when they do not form a valid request.
bool parse_render_request(int argc, char** argv, RenderRequest& request) {
    if (argc < 4) {
        return false;
    }
    request.output = argv[2];
    request.size = leading_int(argv[3]);
    if (request.size < MIN_THUMB_SIZE || request.size > MAX_THUMB_SIZE) {
        return false;
    }
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return false;
        }
        if (std::strcmp(argv[i], "--max-tris") == 0) {
            int32_t budget = leading_int(argv[i + 1]);
            request.max_tris = budget < MIN_MAX_TRIS ? MIN_MAX_TRIS : budget;
        } else if (std::strcmp(argv[i], "--per-object") == 0) {
            request.per_object_prefix = argv[i + 1];
        } else {
            return false;
        }
    }
    return true;
}

void print_warnings(const PlacedModel& placed) {
    for (const std::string& warning : placed.warnings()) {
        std::fprintf(stderr, "WARNING: %s\n", warning.c_str());
    }
}

int run_render(const RenderRequest& request) {
    std::string text = read_all_capped(STDIN_FILENO, MAX_MODEL_XML_BYTES);
    std::vector<ModelDocument> documents = parse_model_documents(text, XmlEncoding::utf8);
    std::string().swap(text);
    PlacedModel placed(documents);
    print_warnings(placed);
    return render_placed_model(placed, request);
}

int run_parse_3mf() {
    std::vector<ModelDocument> documents = read_archive_documents(STDIN_FILENO);
    PlacedModel placed(documents);
    print_warnings(placed);
    if (!write_model_bin(placed, stdout)) {
        std::fprintf(stderr, "ERROR: Cannot write to stdout: %s\n", std::strerror(errno));
        return EXIT_RENDER_INPUT;
    }
    return EXIT_RENDER_OK;
}

// Runs one mode; whatever the input does, it ends in a message and an exit
// code, never in a crash.
template <typename Mode>
int guarded(const char* what, Mode mode) {
    try {
        return mode();
    } catch (const ModelError& error) {
        std::fprintf(stderr, "ERROR: Cannot parse %s: %s\n", what, error.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "ERROR: Out of memory reading %s\n", what);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ERROR: %s: %s\n", what, error.what());
    }
    return EXIT_RENDER_INPUT;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away shows as a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::strcmp(argv[1], "--parse-3mf") == 0) {
        return guarded("3MF archive", run_parse_3mf);
    }
    RenderRequest request;
    if (argc >= 2 && std::strcmp(argv[1], "--render-3mf") == 0 &&
        parse_render_request(argc, argv, request)) {
        return guarded("model data", [&] { return run_render(request); });
    }
    print_usage(argv[0]);
    return EXIT_RENDER_USAGE;
}
