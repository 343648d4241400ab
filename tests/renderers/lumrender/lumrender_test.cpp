// lumrender as a program: how damaged models end it, and its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using namespace lumrender_test;
using test_support::built_program;
using test_support::TempFolder;

// One input the program must refuse. `what` serves both as the test's name and as its printed
// form, so it has to be unique and made of letters, digits and underscores.
struct DamagedCase {
    const char* what;
    std::string input;
    // 2 for input that is malformed or exceeds a limit, 3 for input that can be read but leaves
    // nothing to draw.
    int exit_code;
};

// GoogleTest finds this by the argument's type and prints the short name instead of the whole
// document.
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.what; }

class DamagedModel : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedModel, EndsWithAMessageAndNoPicture) {
    TempFolder dir;
    const DamagedCase& c = GetParam();
    // Asks for pictures of single objects as well, so that the checks below cover both kinds of
    // output.
    ProcessResult result =
        render(c.input, (dir / "out.png").string(), 64, {"--per-object", (dir / "obj").string()});
    // Tells an orderly exit from a crash or a kill by signal.
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find("ERROR: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "obj0.png"));
}

// Both references resolve, so following them never meets a missing object and never reaches a
// mesh.
std::string cycle() {
    return model_doc(
        components_object("1", component("2")) + components_object("2", component("1")),
        build(item("1")));
}

// Each level places the one below twice: 2^30 cubes from a few lines.
std::string exploding() {
    std::string objects = mesh_object("0", cube());
    // Level i stands for 2^i cubes of 12 triangles, so the top one stands for 12,884,901,888, more
    // than 32 bits can count. Thirty levels is less deep than the 40 of the nesting case.
    for (int i = 1; i <= 30; ++i) {
        objects += components_object(
            std::to_string(i), component(std::to_string(i - 1)) + component(std::to_string(i - 1)));
    }
    return model_doc(objects, build(item("30")));
}

// Three vertices, numbered 0 to 2, so an index of 3 is the first one out of range.
const std::string kTriangle =
    "<vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
    "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices>";

// The cut at 200 characters falls inside the third vertex of the cube. The bad transform has six
// of its twelve numbers. A build item naming the absent object 9 ends with 3 and not 2, so a
// missing object counts as nothing to draw, not as malformed input.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedModel,
    testing::Values(
        DamagedCase{"empty", "", 2}, DamagedCase{"not_xml", "hello", 2},
        DamagedCase{"cut_off", model_doc(kUnitCube).substr(0, 200), 2},
        DamagedCase{
            "bad_coordinate",
            model_doc("<object id=\"1\"><mesh><vertices><vertex x=\"0\" y=\"zero\" z=\"0\"/>"
                      "</vertices></mesh></object>"),
            2},
        DamagedCase{
            "index_out_of_range",
            model_doc(
                "<object id=\"1\"><mesh>" + kTriangle +
                "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"3\"/></triangles></mesh></object>"),
            2},
        DamagedCase{
            "negative_index",
            model_doc(
                "<object id=\"1\"><mesh>" + kTriangle +
                "<triangles><triangle v1=\"0\" v2=\"-1\" v3=\"2\"/></triangles></mesh></object>"),
            2},
        DamagedCase{"bad_transform", model_doc(kUnitCube, build(item("1", "1 0 0 0 1 0"))), 2},
        DamagedCase{"infinite_transform",
                    model_doc(kUnitCube, build(item("1", "1 0 0 0 1 0 0 0 1 inf 0 0"))), 2},
        DamagedCase{"component_cycle", cycle(), 2}, DamagedCase{"nesting_too_deep", nested(40), 2},
        DamagedCase{"too_many_placed_triangles", exploding(), 2},
        DamagedCase{"empty_mesh",
                    model_doc("<object id=\"1\"><mesh><vertices/><triangles/></mesh></object>"), 3},
        DamagedCase{"no_objects", "<model/>", 3},
        DamagedCase{"only_missing_objects", model_doc(kUnitCube, build(item("9"))), 3},
        DamagedCase{
            "only_nan_corners",
            model_doc(
                "<object id=\"1\"><mesh><vertices><vertex x=\"nan\" y=\"0\" z=\"0\"/>"
                "<vertex x=\"nan\" y=\"1\" z=\"0\"/><vertex x=\"nan\" y=\"0\" z=\"1\"/></vertices>"
                "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh></object>"),
            3}),
    [](const testing::TestParamInfo<DamagedCase>& test) { return std::string(test.param.what); });

TEST(Lumrender, WrongCommandLinesGiveTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--render-3mf", "out.png"},
        {"--render-3mf", "out.png", "16"},
        {"--render-3mf", "out.png", "256", "--max-tris"},
        {"--render-3mf", "out.png", "256", "--colour", "red"},
        {"--parse-3mf", "extra"},
        {"model.3mf"},
    };
    for (const auto& words : cases) {
        std::vector<std::string> argv = {built_program("lumrender")};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessResult result = run(argv);
        // The exit code for a wrong command line differs from the 2 and 3 that damaged models
        // give.
        EXPECT_EQ(result.exit_code, 1) << testing::PrintToString(words);
        // The usage must name these options whichever mistake was made, and on standard error.
        for (const char* option : {"--render-3mf", "--max-tris", "--per-object", "--parse-3mf"}) {
            EXPECT_NE(result.err.find(option), std::string::npos) << option;
        }
    }
}

TEST(Lumrender, ExistingThumbnailIsReplaced) {
    TempFolder dir;
    test_support::write_file(dir / "out.png", "old");
    // Called for its checks alone: exit code 0 and JSON output. The document has no build section,
    // and its cube is still expected to be drawn.
    figures(render(model_doc(kUnitCube), (dir / "out.png").string(), 48));
    // The old three bytes don't decode as a PNG and would give (0, 0), so a matching size proves
    // that the file was rewritten.
    EXPECT_EQ(png_size(dir / "out.png"), std::make_pair(48u, 48u));
}

}  // namespace
