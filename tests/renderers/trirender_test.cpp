// trirender run as a process: command line, file and stream modes, messages,
// exit codes and render_meta.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "renderers/mesh_fixtures.h"
#include "support/png_picture.h"
#include "support/program_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using render_test::binary_stl;
using render_test::tri;
using render_test::triangle_stream;
using renderers::Triangle;
using test_support::decode_png;
using test_support::Picture;
using test_support::ProgramResult;
using test_support::run_program;
using test_support::TempFolder;
using test_support::write_file;

// The usage text repeats the path by which the program was started, so this one string both runs
// it and builds the expected usage.
const std::string kTrirender = test_support::built_program("trirender");
using render_test::kOneTriangle;
// The figures fit together: maxs minus mins gives the bbox 1 x 2 x 0, the centre lies halfway at
// 0.5 and 1, and each side of a lone triangle belongs to one face only, which makes 3 non-manifold
// edges. Tests compare the line byte for byte, closing newline included.
const std::string kOneTriangleMeta =
    "{\"triangle_count\":1,\"vertex_count\":1,\"is_binary\":1,\"bbox\":[1.0000,2.0000,0.0000],"
    "\"center\":[0.5000,1.0000,0.0000],\"mins\":[0.0000,0.0000,0.0000],\"maxs\":[1.0000,2.0000,0."
    "0000],"
    "\"non_manifold_edges\":3,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":5389}\n";

// The program's path goes into all three command lines, so the expected text has to be built for
// each path and cannot be a constant.
std::string trirender_usage(const std::string& program) {
    // The three escaped bytes are a long dash in UTF-8. The space after them matters: a hex escape
    // takes in every hex digit that follows, and the next letter is one.
    return "STL Thumbnail Renderer \xE2\x80\x94 brimlow.example\n"
           "Usage: " +
           program +
           " input.stl output.png [size] [--info] [--max-tris N]\n"
           "       " +
           program +
           " --stdin  output.png [size] [--max-tris N]\n"
           "       " +
           program +
           " --batch  [size] [--max-tris N]\n"
           "\n"
           "  size           Thumbnail pixel size (default: 256)\n"
           "  --info         Print JSON metadata to stdout\n"
           "  --max-tris     Max triangles for rendering (default: 500000)\n"
           "  --stdin        Read raw triangles from stdin (for 3MF support)\n"
           "                 Format: uint32 count + count x 9 x float32\n"
           "  --batch        Read input\\toutput lines from stdin, output JSON-Lines\n"
           "\n"
           "Built with zlib: PNG output is compressed.\n";
}

// "OK <name>: <n> tris (dec <d>), <s>x<s>, parse=...ms ... total=...ms"
void expect_summary(const std::string& err, const std::string& name, int tris, int drawn,
                    int size) {
    // Holds the part of the line that is the same in each run. With 5000 triangles, 1000 drawn and
    // size 256 it ends in "5000 tris (dec 1000), 256x256, ".
    std::string head = "OK " + name + ": " + std::to_string(tris) + " tris (dec " +
                       std::to_string(drawn) + "), " + std::to_string(size) + "x" +
                       std::to_string(size) + ", ";
    // Only the start is compared, but a mismatch prints the whole message.
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    // The times differ from run to run, so just their shape is checked. substr throws when its
    // start lies past the end; the min turns a message shorter than the head into an empty rest,
    // which fails here as an ordinary mismatch.
    EXPECT_TRUE(render_test::matches_digits_pattern(
        err.substr(std::min(head.size(), err.size())),
        "parse=#.#ms decimate=#.#ms render=#.#ms write=#.#ms total=#.#ms\n"))
        << err;
}

// Builds count separate triangles, one per unit cell, in rows of 100. None repeats another, so a
// count taken from the result can be trusted to be count.
std::vector<Triangle> grid_of_triangles(int count) {
    std::vector<Triangle> tris;
    for (int i = 0; i < count; ++i) {
        // The remainder gives the column and the whole division the row: i = 250 lands at x = 50,
        // y = 2.
        float x = static_cast<float>(i % 100), y = static_cast<float>(i / 100);
        // The third corner is raised by 0.5, which gives the model some height even when there is
        // a single row.
        tris.push_back(tri({x, y, 0}, {x + 1, y, 0}, {x, y + 1, 0.5f}));
    }
    return tris;
}

TEST(TrirenderTest, UsageForIncompleteCommandLines) {
    // Each case stops short of an output path: no argument at all, an input alone, and stream mode
    // without its target.
    const std::vector<std::string> cases[] = {{}, {"model.stl"}, {"--stdin"}};
    for (const std::vector<std::string>& args : cases) {
        ProgramResult result = run_program(kTrirender, args);
        EXPECT_EQ(result.exit_code, 1);
        // Usage goes to stderr. Stdout stays empty, so a caller that reads JSON from it gets
        // nothing to misread.
        EXPECT_EQ(result.err, trirender_usage(kTrirender));
        EXPECT_EQ(result.out, "");
    }
}

// The two outputs are kept apart: --info prints its JSON on stdout, while the summary with the
// times goes to stderr.
TEST(TrirenderTest, FileModeWithInfo) {
    TempFolder dir;
    std::string input = dir.file("one.stl"), output = dir.file("one.png");
    write_file(input, binary_stl(kOneTriangle));
    ProgramResult result = run_program(kTrirender, {input, output, "--info"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kOneTriangleMeta);
    // No size was given, so the default of 256 applies. One triangle is below every limit, hence
    // read and drawn are both 1.
    expect_summary(result.err, input, 1, 1, 256);
    Picture picture = decode_png(output);
    // The checks below read the decoded picture, so the test stops here if there is none.
    ASSERT_TRUE(picture.ok);
    EXPECT_EQ(picture.width, 256u);
    // A loose lower bound out of 65,536 pixels: it shows that the triangle was drawn without tying
    // the test to exact shading or edges.
    EXPECT_GT(picture.drawn_pixels(), 1000u);

    // The same command without --info must leave stdout empty.
    ProgramResult quiet = run_program(kTrirender, {input, output});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
}

TEST(TrirenderTest, ThumbnailSizeFromTheOptions) {
    TempFolder dir;
    std::string input = dir.file("one.stl"), output = dir.file("sized.png");
    write_file(input, binary_stl(kOneTriangle));
    struct Case {
        std::vector<std::string> options;
        uint32_t size;
    };
    // 4096 is not taken and leaves the default 256, as does a word without digits. Of two sizes
    // the last wins, so 64 then 128 gives 128. The 10 after --max-tris belongs to that option and
    // is not read as a size, so 48 counts.
    const Case cases[] = {
        {{"4096"}, 256},
        {{"64", "128"}, 128},
        {{"no-digits"}, 256},
        {{"32"}, 32},
        {{"--max-tris", "10", "48"}, 48},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {input, output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult result = run_program(kTrirender, args);
        EXPECT_EQ(result.exit_code, 0) << c.options[0];
        // All runs write to the same path. Neighbouring cases expect different sizes, so a picture
        // left over from the case before would show up as a mismatch.
        Picture picture = decode_png(output);
        EXPECT_EQ(picture.width, c.size) << c.options[0];
        EXPECT_EQ(picture.height, c.size) << c.options[0];
    }
}

// The JSON and the first number of the summary tell what was read; "dec" tells what was drawn.
// Asking for at most 10 triangles still draws 1000 of the 5000 here.
TEST(TrirenderTest, SummaryCountsTrianglesBeforeDecimation) {
    TempFolder dir;
    std::string input = dir.file("grid.stl"), output = dir.file("grid.png");
    write_file(input, binary_stl(grid_of_triangles(5000)));
    ProgramResult result = run_program(kTrirender, {input, output, "--max-tris", "10", "--info"});
    EXPECT_EQ(result.exit_code, 0);
    // The 40 characters end after the first two digits of vertex_count, so the rest of that number
    // and all later figures are left open.
    EXPECT_EQ(result.out.substr(0, 40), "{\"triangle_count\":5000,\"vertex_count\":50");
    expect_summary(result.err, input, 5000, 1000, 256);
}

TEST(TrirenderTest, FileErrors) {
    TempFolder dir;
    const float nan = NAN, inf = INFINITY;
    struct Case {
        const char* name;
        std::string bytes;  // empty: no input file at all
        int exit_code;
        const char* message;
    };
    // Exit code 2 means the input could not be parsed, 3 that it was parsed but gave no usable
    // triangle. One more than 50,000,000 in the count is refused although the file holds a record.
    // The 80 spaces bring the ASCII text to 111 bytes, past the 84 that header and count of a
    // binary STL take, so it is not turned down for being short.
    const Case cases[] = {
        {"no such file", "", 2, "ERROR: Cannot parse "},
        {"shorter than a header", "solid", 2, "ERROR: Cannot parse "},
        {"count 0", binary_stl({}), 3, "ERROR: No triangles in "},
        {"count above the limit", binary_stl(kOneTriangle, 50'000'001), 2, "ERROR: Cannot parse "},
        {"every coordinate NaN or infinite",
         binary_stl({tri({nan, nan, nan}, {inf, -inf, nan}, {nan, inf, inf})}), 3,
         "ERROR: No triangles in "},
        {"ascii without facets", "solid nothing\nendsolid nothing\n" + std::string(80, ' '), 3,
         "ERROR: No triangles in "},
    };
    for (const Case& c : cases) {
        // The case name becomes the file name, so every case has an input path of its own in the
        // expected message.
        std::string input = dir.file(std::string(c.name) + ".stl");
        if (!c.bytes.empty()) {
            write_file(input, c.bytes);
        }
        std::string output = dir.file("never.png");
        ProgramResult result = run_program(kTrirender, {input, output, "--info"});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
        // The message is the whole of stderr: no summary line may follow an error.
        EXPECT_EQ(result.err, c.message + input + "\n") << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        // A failed run must not leave a picture, not even an empty one. The output path is shared,
        // so a file left by one case would also fail the later ones.
        EXPECT_FALSE(std::filesystem::exists(output)) << c.name;
    }
}

// A claim of 50,000,000 is the highest that is accepted; FileErrors shows that one more is
// refused. The figures come from the one record present, so the JSON equals that of the honest
// file.
TEST(TrirenderTest, HeaderClaimingMoreThanTheFileHolds) {
    TempFolder dir;
    std::string input = dir.file("liar.stl"), output = dir.file("liar.png");
    write_file(input, binary_stl(kOneTriangle, 50'000'000));
    ProgramResult result = run_program(kTrirender, {input, output, "--info"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kOneTriangleMeta);
}

TEST(TrirenderTest, InfiniteCornersStillGiveValidFigures) {
    TempFolder dir;
    std::string input = dir.file("inf.stl"), output = dir.file("inf.png");
    // Only the second triangle has corners that are not finite. The expected bounds, 0 to 1 and 0
    // to 2, are those of the first one.
    write_file(input, binary_stl({tri({0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 1}),
                                  tri({0, 0, 0}, {INFINITY, 0, 0}, {0, NAN, 0}, {0, 0, 1})}));
    ProgramResult result = run_program(kTrirender, {input, output, "--info"});
    EXPECT_EQ(result.exit_code, 0);
    // JSON has no notation for infinity or NaN, so neither word may appear. Only stdout is
    // searched, because the input path itself contains "inf" and is repeated on stderr.
    EXPECT_EQ(result.out.find("inf"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("nan"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"mins\":[0.0000,0.0000,0.0000],\"maxs\":[1.0000,2.0000,0.0000]"),
              std::string::npos)
        << result.out;
}

TEST(TrirenderTest, PngWriteFailure) {
    TempFolder dir;
    // The parent folders do not exist, so the picture cannot be created there.
    std::string input = dir.file("one.stl"), output = dir.file("missing/folder/one.png");
    write_file(input, binary_stl(kOneTriangle));
    ProgramResult result = run_program(kTrirender, {input, output, "--info"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "ERROR: Cannot write PNG: " + output + "\n");
    EXPECT_EQ(result.out, kOneTriangleMeta);  // printed before drawing began

    // An output path taken by a folder: reported, and nothing left beside it.
    std::filesystem::create_directory(dir.path() / "taken.png");
    ProgramResult taken = run_program(kTrirender, {input, dir.file("taken.png")});
    EXPECT_EQ(taken.exit_code, 2);
    // The two entries are one.stl and the folder taken.png; a partly written file left behind
    // would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(TrirenderTest, StreamMode) {
    std::vector<Triangle> seven = grid_of_triangles(7);
    // A record is nine floats, 36 bytes. The count announces 10, seven records are whole, and the
    // 20 bytes after them are too few for an eighth.
    std::string seven_and_a_half = triangle_stream(seven, 10) + std::string(20, '\x01');
    struct Case {
        const char* name;
        std::string input;
        int exit_code;
        std::string err_start;
    };
    // Fewer than the four bytes of the count is a parse error, exit code 2. A readable count
    // without a whole record after it means no triangles, exit code 3. Otherwise the whole records
    // that arrived are drawn, whatever the count announced up to the limit.
    const Case cases[] = {
        {"7 whole records of 10 announced", seven_and_a_half, 0,
         "OK stdin: 7 tris (dec 7), 64x64, "},
        {"count 0", triangle_stream({}), 3, "ERROR: No triangles in stdin\n"},
        {"count but no record", triangle_stream({}, 5), 3, "ERROR: No triangles in stdin\n"},
        {"empty input", "", 2, "ERROR: Cannot parse stdin\n"},
        {"three bytes", "abc", 2, "ERROR: Cannot parse stdin\n"},
        {"count above the limit", triangle_stream(seven, 50'000'001), 2,
         "ERROR: Cannot parse stdin\n"},
        {"count at the limit, 7 records", triangle_stream(seven, 50'000'000), 0,
         "OK stdin: 7 tris (dec 7), "},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so the picture decoded below can only come from this run.
        TempFolder dir;
        std::string output = dir.file("stream.png");
        ProgramResult result =
            run_program(kTrirender, {"--stdin", output, "--info", "64"}, c.input);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
        // Error cases list their full message; the OK lines stop before the times, which vary.
        EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start)
            << c.name << ": " << result.err;
        if (c.exit_code == 0) {
            // Stream input reports is_binary 0, unlike the binary file in FileModeWithInfo.
            std::string counts = "{\"triangle_count\":7,\"vertex_count\":7,\"is_binary\":0,";
            EXPECT_EQ(result.out.substr(0, counts.size()), counts) << c.name;
            EXPECT_EQ(decode_png(output).width, 64u) << c.name;
        } else {
            EXPECT_EQ(result.out, "") << c.name;
        }
    }
}

// The second triangle has the corners of the first in the opposite order, so its normal points
// down to -z where the first one's points up.
TEST(TrirenderTest, StreamNormalsFollowTheWinding) {
    // Stored normals are computed from the corners, so none is ever flipped.
    std::vector<Triangle> mixed = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                                   tri({0, 0, 0}, {0, 1, 0}, {1, 0, 0}),
                                   tri({0, 0, 1}, {0, 1, 1}, {1, 0, 2})};
    TempFolder dir;
    ProgramResult result =
        run_program(kTrirender, {"--stdin", dir.file("s.png"), "--info"}, triangle_stream(mixed));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("\"flipped_normals\":0,"), std::string::npos) << result.out;
}

#if !defined(__SANITIZE_ADDRESS__)
// The cap is 268,435,456 bytes, while the nine floats of 50,000,000 triangles alone take
// 1,800,000,000. AddressSanitizer reserves far more address space than the cap for itself, so the
// test is left out of such builds.
TEST(TrirenderTest, LyingCountsNeverAllocateForTheClaim) {
    // With the address space capped far below what 50,000,000 triangles
    // would take, a claim that the data does not back still renders.
    constexpr long kLimit = 256L << 20;
    TempFolder dir;
    std::string input = dir.file("liar.stl");
    write_file(input, binary_stl(kOneTriangle, 50'000'000));
    ProgramResult file = run_program(kTrirender, {input, dir.file("a.png"), "--info"}, "", kLimit);
    EXPECT_EQ(file.exit_code, 0) << file.err;
    // Stream mode reads its count by another route than file mode, so it gets the same claim under
    // the same cap.
    ProgramResult stream = run_program(kTrirender, {"--stdin", dir.file("b.png")},
                                       triangle_stream(kOneTriangle, 50'000'000), kLimit);
    EXPECT_EQ(stream.exit_code, 0) << stream.err;
}
#endif

}  // namespace
