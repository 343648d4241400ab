#include "renderers/lumrender/lumrender_program.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "renderers/lumrender/model_archive.h"
#include "renderers/lumrender/model_assembly.h"
#include "renderers/lumrender/model_bin.h"
#include "renderers/lumrender/model_document.h"
#include "renderers/program.h"
#include "renderers/thumbnail.h"

namespace renderers::lumrender {

namespace {

void print_lumrender_usage(const char* program) {
    std::fprintf(
        stderr,
        "3MF Thumbnail Renderer \xE2\x80\x94 brimlow.example\n"
        "Usage: %s --render-3mf output.png size [--max-tris N] [--per-object prefix]\n"
        "       %s --parse-3mf [--max-bytes N]\n"
        "\n"
        "  --render-3mf   Read 3MF model XML documents from stdin, write a size x size\n"
        "                 PNG thumbnail and print JSON metadata to stdout\n"
        "  size           Thumbnail pixel size (%d to %d)\n"
        "  --max-tris     Max triangles for rendering (default: %d)\n"
        "  --per-object   Also write prefix0.png, prefix1.png, ... for the first %zu objects\n"
        "  --parse-3mf    Read a 3MF archive from stdin, write the binary mesh stream\n"
        "                 (model_bin) to stdout\n"
        "  --max-bytes    Write nothing and exit %d when the stream would be larger\n"
        "                 than N bytes\n",
        program, program, MIN_THUMB_SIZE, MAX_THUMB_SIZE, DEFAULT_MAX_TRIS, MAX_OBJECT_PICTURES,
        EXIT_MODEL_BIN_TOO_LARGE);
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

// The words after "--parse-3mf": nothing, or "--max-bytes" and a positive
// decimal number. Nothing when they are anything else.
std::optional<uint64_t> parse_mesh_limit(int argc, char** argv) {
    if (argc == 2) return std::numeric_limits<uint64_t>::max();
    if (argc != 4 || std::strcmp(argv[2], "--max-bytes") != 0) return std::nullopt;
    const std::string_view digits = argv[3];
    uint64_t limit = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    if (ec != std::errc() || end != digits.data() + digits.size() || limit == 0) {
        return std::nullopt;
    }
    return limit;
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

int run_parse_3mf(uint64_t max_bytes) {
    std::vector<ModelDocument> documents = read_archive_documents(STDIN_FILENO);
    PlacedModel placed(documents);
    print_warnings(placed);
    const uint64_t size = model_bin_size(placed);
    if (size > max_bytes) {
        std::fprintf(
            stderr, "ERROR: The mesh stream of %llu triangles takes %llu bytes, more than %llu\n",
            static_cast<unsigned long long>(placed.triangle_count()),
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(max_bytes));
        return EXIT_MODEL_BIN_TOO_LARGE;
    }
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

LumrenderCommand parse_lumrender_command(int argc, char** argv) {
    LumrenderCommand command;
    if (argc >= 2 && std::strcmp(argv[1], "--parse-3mf") == 0) {
        if (const auto max_bytes = parse_mesh_limit(argc, argv)) {
            command.mode = LumrenderCommand::Mode::mesh;
            command.max_mesh_bytes = *max_bytes;
        }
    } else if (argc >= 2 && std::strcmp(argv[1], "--render-3mf") == 0 &&
               parse_render_request(argc, argv, command.render)) {
        command.mode = LumrenderCommand::Mode::render;
    }
    return command;
}

int run_lumrender(int argc, char** argv) {
    // A reader that went away shows as a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    const LumrenderCommand command = parse_lumrender_command(argc, argv);
    switch (command.mode) {
        case LumrenderCommand::Mode::mesh:
            return guarded("3MF archive", [&] { return run_parse_3mf(command.max_mesh_bytes); });
        case LumrenderCommand::Mode::render:
            return guarded("model data", [&] { return run_render(command.render); });
        case LumrenderCommand::Mode::usage:
            break;
    }
    print_lumrender_usage(argv[0]);
    return EXIT_RENDER_USAGE;
}

}  // namespace renderers::lumrender
