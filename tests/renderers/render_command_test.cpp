// The command lines of trirender and polyrender: the mode each asks for, its
// paths and settings, and what they make of unknown words and of options
// without their value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/polyrender_program.h"
#include "renderers/trirender_program.h"
#include "support/command_words.h"

namespace {

using renderers::RenderCommand;
using test_support::CommandWords;

// A command line and everything the parser should make of it. The mode decides which paths are
// filled: both in file mode, only the output in stream mode, and neither in batch or usage mode.
struct RenderCommandCase {
    const char* program;
    std::vector<std::string> words;  // after the program's name
    RenderCommand::Mode mode;
    std::string input;
    std::string output;
    int32_t size;
    int32_t max_tris;
    bool info;
};

// Puts the program's name in front, as argv[0], because the parsers take the arguments in the form
// main receives them. Any program name other than "trirender" goes to the polyrender parser.
RenderCommand parse_command(const RenderCommandCase& c) {
    std::vector<std::string> words = {c.program};
    words.insert(words.end(), c.words.begin(), c.words.end());
    CommandWords line(words);
    if (std::string(c.program) == "trirender")
        return renderers::parse_trirender_command(line.argc(), line.argv());
    return renderers::parse_polyrender_command(line.argc(), line.argv());
}

TEST(RenderCommand, ReadsTheModeThePathsAndTheSettings) {
    using Mode = RenderCommand::Mode;
    // Each row spells out all six results, so the defaults (size 256, 500000 triangles, no info)
    // are checked wherever the words do not set them. The size is a bare number that may stand
    // before or after "--info", while the number behind "--max-tris" belongs to that option:
    // "--info 96 --max-tris 1500" gives size 96 and limit 1500. The usage rows expect empty paths
    // even where one path was given, as with "model.stl" alone.
    const RenderCommandCase cases[] = {
        {"trirender",
         {"model.stl", "out.png"},
         Mode::file,
         "model.stl",
         "out.png",
         256,
         500000,
         false},
        {"trirender",
         {"model.stl", "out.png", "128", "--info", "--max-tris", "2000"},
         Mode::file,
         "model.stl",
         "out.png",
         128,
         2000,
         true},
        {"trirender", {"--stdin", "out.png", "64"}, Mode::stream, "", "out.png", 64, 500000, false},
        {"trirender",
         {"--stdin", "out.png", "--info"},
         Mode::stream,
         "",
         "out.png",
         256,
         500000,
         true},
        {"trirender", {"--batch"}, Mode::batch, "", "", 256, 500000, false},
        {"trirender",
         {"--batch", "512", "--max-tris", "9000"},
         Mode::batch,
         "",
         "",
         512,
         9000,
         false},
        // In batch mode "--info" is just a word; render_meta comes with every line.
        {"trirender", {"--batch", "--info", "100"}, Mode::batch, "", "", 100, 500000, false},
        // Unknown words and sizes out of range are passed over.
        {"trirender",
         {"model.stl", "out.png", "--colour", "red", "4096"},
         Mode::file,
         "model.stl",
         "out.png",
         256,
         500000,
         false},
        // An option without its value is passed over too.
        {"trirender",
         {"model.stl", "out.png", "128", "--max-tris"},
         Mode::file,
         "model.stl",
         "out.png",
         128,
         500000,
         false},
        {"trirender", {}, Mode::usage, "", "", 256, 500000, false},
        {"trirender", {"model.stl"}, Mode::usage, "", "", 256, 500000, false},
        {"trirender", {"--stdin"}, Mode::usage, "", "", 256, 500000, false},

        {"polyrender",
         {"model.obj", "out.png"},
         Mode::file,
         "model.obj",
         "out.png",
         256,
         500000,
         false},
        {"polyrender",
         {"model.obj", "out.png", "--info", "96", "--max-tris", "1500"},
         Mode::file,
         "model.obj",
         "out.png",
         96,
         1500,
         true},
        // polyrender has no stream or batch mode: those are file names to it.
        {"polyrender",
         {"--stdin", "out.png"},
         Mode::file,
         "--stdin",
         "out.png",
         256,
         500000,
         false},
        {"polyrender",
         {"--batch", "out.png", "64"},
         Mode::file,
         "--batch",
         "out.png",
         64,
         500000,
         false},
        {"polyrender",
         {"model.obj", "out.png", "--colour", "red", "--max-tris"},
         Mode::file,
         "model.obj",
         "out.png",
         256,
         500000,
         false},
        {"polyrender", {}, Mode::usage, "", "", 256, 500000, false},
        {"polyrender", {"model.obj"}, Mode::usage, "", "", 256, 500000, false},
    };
    // The checks in this loop are all EXPECTs, so one run reports every wrong field of every row
    // instead of stopping at the first.
    for (const RenderCommandCase& c : cases) {
        const RenderCommand command = parse_command(c);
        // Labels a failure with the whole command line, for example: trirender { "--batch" }. The
        // inner brackets are needed: without them the program name and " " would be two character
        // pointers, which cannot be added.
        const std::string name = c.program + (" " + testing::PrintToString(c.words));
        EXPECT_EQ(command.mode, c.mode) << name;
        EXPECT_EQ(command.input, c.input) << name;
        EXPECT_EQ(command.output, c.output) << name;
        // For "4096" the expected size is the default 256, so a size out of range is dropped and
        // not cut down to the nearest allowed one.
        EXPECT_EQ(command.settings.size, c.size) << name;
        EXPECT_EQ(command.settings.max_tris, c.max_tris) << name;
        // In the batch row with "--info" this stays false although the word was given, and the 100
        // behind it is still read as the size.
        EXPECT_EQ(command.settings.info, c.info) << name;
    }
}

}  // namespace
