// lumrender's command line: the render and mesh modes with their values, and
// the usage for unknown options, options without their value and values out
// of range.
#include "renderers/lumrender/lumrender_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/command_words.h"

namespace {

using renderers::lumrender::LumrenderCommand;
using test_support::CommandWords;

// The limit expected whenever --max-bytes isn't given, in render mode as well.
constexpr uint64_t kNoMeshLimit = std::numeric_limits<uint64_t>::max();

// One command line with every value it should give. Values that the words don't set are expected
// at their defaults, so a mesh command still has size 256 and a budget of 500000.
struct LumrenderCase {
    std::vector<std::string> words;  // after the program's name
    LumrenderCommand::Mode mode;
    std::string output;
    int32_t size;
    int32_t max_tris;
    std::string per_object_prefix;
    uint64_t max_mesh_bytes;
};

LumrenderCommand parse_words(const std::vector<std::string>& after_name) {
    // The words start at index 1 of argv, behind the program's name, as they do in a real process.
    std::vector<std::string> words = {"lumrender"};
    words.insert(words.end(), after_name.begin(), after_name.end());
    CommandWords line(words);
    return renderers::lumrender::parse_lumrender_command(line.argc(), line.argv());
}

TEST(LumrenderCommand, ReadsTheModeAndItsValues) {
    using Mode = LumrenderCommand::Mode;
    const LumrenderCase cases[] = {
        {{"--parse-3mf"}, Mode::mesh, "", 256, 500000, "", kNoMeshLimit},
        {{"--parse-3mf", "--max-bytes", "1000"}, Mode::mesh, "", 256, 500000, "", 1000},
        {{"--render-3mf", "out.png", "256"},
         Mode::render,
         "out.png",
         256,
         500000,
         "",
         kNoMeshLimit},
        {{"--render-3mf", "out.png", "128", "--max-tris", "20000", "--per-object", "obj_"},
         Mode::render,
         "out.png",
         128,
         20000,
         "obj_",
         kNoMeshLimit},
        // A budget below the least is raised to it; the last of an option counts.
        {{"--render-3mf", "out.png", "32", "--max-tris", "10", "--per-object", "a", "--per-object",
          "b"},
         Mode::render,
         "out.png",
         32,
         1000,
         "b",
         kNoMeshLimit},
    };
    for (const LumrenderCase& c : cases) {
        const LumrenderCommand command = parse_words(c.words);
        // Labels each failure with the words themselves, since all cases share one test.
        const std::string name = testing::PrintToString(c.words);
        EXPECT_EQ(command.mode, c.mode) << name;
        EXPECT_EQ(command.render.output, c.output) << name;
        EXPECT_EQ(command.render.size, c.size) << name;
        EXPECT_EQ(command.render.max_tris, c.max_tris) << name;
        EXPECT_EQ(command.render.per_object_prefix, c.per_object_prefix) << name;
        EXPECT_EQ(command.max_mesh_bytes, c.max_mesh_bytes) << name;
    }
}

TEST(LumrenderCommand, AnythingElseAsksForTheUsage) {
    // A size of 16 or 4096 is refused, whereas a small --max-tris is raised instead. A byte limit
    // must be a whole positive number that fits 64 bits: 99999999999999999999 exceeds the largest,
    // 18446744073709551615. A repeated --max-bytes is refused, although a repeated --per-object is
    // accepted with the last one counting. Order matters too: the mode comes first, so --max-bytes
    // in front of --parse-3mf fails.
    const std::vector<std::string> cases[] = {
        {},
        {"model.3mf"},
        {"--render-3mf"},
        {"--render-3mf", "out.png"},
        {"--render-3mf", "out.png", "16"},
        {"--render-3mf", "out.png", "4096"},
        {"--render-3mf", "out.png", "big"},
        {"--render-3mf", "out.png", "256", "--max-tris"},
        {"--render-3mf", "out.png", "256", "--per-object"},
        {"--render-3mf", "out.png", "256", "--colour", "red"},
        {"--render-3mf", "out.png", "256", "--max-tris", "9000", "--info"},
        {"--parse-3mf", "extra"},
        {"--parse-3mf", "--max-bytes"},
        {"--parse-3mf", "--max-bytes", "0"},
        {"--parse-3mf", "--max-bytes", "-1"},
        {"--parse-3mf", "--max-bytes", "12k"},
        {"--parse-3mf", "--max-bytes", "99999999999999999999"},
        {"--parse-3mf", "--max-bytes", "1000", "--max-bytes", "2000"},
        {"--parse-3mf", "--limit", "1000"},
        {"--max-bytes", "1000", "--parse-3mf"},
    };
    for (const std::vector<std::string>& words : cases) {
        // Only the mode is checked; what the other fields hold after a refused command is left
        // open.
        EXPECT_EQ(parse_words(words).mode, LumrenderCommand::Mode::usage)
            << testing::PrintToString(words);
    }
}

}  // namespace
