// polyrender run as a process: OBJ in, PNG and render_meta out.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/png_picture.h"
#include "support/program_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using test_support::decode_png;
using test_support::ProgramResult;
using test_support::run_program;
using test_support::TempFolder;
using test_support::write_file;

// Serves both as the program to start and as the name expected in its usage text.
const std::string kPolyrender = test_support::built_program("polyrender");

// The program name is a parameter because the usage text repeats the path it was started with. The
// three hex escapes are the UTF-8 bytes of a dash, which keeps the expected text independent of
// the source file's encoding.
std::string polyrender_usage(const std::string& program) {
    return "OBJ Thumbnail Renderer \xE2\x80\x94 brimlow.example\n"
           "Usage: " +
           program +
           " input.obj output.png [size] [--info] [--max-tris N]\n"
           "\n"
           "  size           Thumbnail pixel size (default: 256)\n"
           "  --info         Print JSON metadata to stdout\n"
           "  --max-tris     Max triangles for rendering (default: 500000)\n"
           "\n"
           "Built with zlib: PNG output is compressed.\n";
}

// Covers no arguments and an input without an output. The usage text belongs on stderr, so stdout
// must stay empty for callers that read JSON from it.
TEST(PolyrenderTest, UsageForFewerThanTwoArguments) {
    const std::vector<std::string> cases[] = {{}, {"model.obj"}};
    for (const std::vector<std::string>& args : cases) {
        ProgramResult result = run_program(kPolyrender, args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, polyrender_usage(kPolyrender));
        EXPECT_EQ(result.out, "");
    }
}

TEST(PolyrenderTest, QuadrilateralWithInfo) {
    TempFolder dir;
    std::string input = dir.file("square.obj"), output = dir.file("square.png");
    write_file(input, "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
    // The size comes after --info here, so options are accepted in either order.
    ProgramResult result = run_program(kPolyrender, {input, output, "--info", "128"});
    EXPECT_EQ(result.exit_code, 0);
    // The four-cornered face counts as two triangles while the vertex count stays at four. The box
    // is maxs minus mins, 1 by 1 by 0, and the centre is its midpoint.
    EXPECT_EQ(
        result.out,
        "{\"triangle_count\":2,\"vertex_count\":4,\"is_binary\":0,\"bbox\":[1.0000,1.0000,0.0000],"
        "\"center\":[0.5000,0.5000,0.0000],\"mins\":[0.0000,0.0000,0.0000],"
        "\"maxs\":[1.0000,1.0000,0.0000],\"voxel_grid\":56589}\n");
    // Only the start of the line is compared, because what follows "parse=" is a timing that
    // changes from run to run.
    std::string head = "OK " + input + ": 2 tris (dec 2), 128x128, parse=";
    EXPECT_EQ(result.err.substr(0, head.size()), head);
    EXPECT_EQ(decode_png(output).width, 128u);
}

TEST(PolyrenderTest, TwoArgumentsDrawWithDefaults) {
    TempFolder dir;
    std::string input = dir.file("tri.obj"), output = dir.file("tri.png");
    write_file(input, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ProgramResult result = run_program(kPolyrender, {input, output});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(decode_png(output).width, 256u);
}

TEST(PolyrenderTest, Errors) {
    TempFolder dir;
    std::string no_faces = dir.file("points.obj");
    write_file(no_faces, "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    struct Case {
        std::string input;
        std::string output;
        int exit_code;
        std::string err;
    };
    // Exit code 3 means the file was read but held no faces; 2 means it could not be parsed. As
    // the first argument followed by an output path and --info, "--batch" is treated as an input
    // file name.
    const Case cases[] = {
        {no_faces, dir.file("a.png"), 3, "ERROR: No triangles in " + no_faces + "\n"},
        {"--batch", dir.file("b.png"), 2, "ERROR: Cannot parse --batch\n"},
        {dir.file("missing.obj"), dir.file("c.png"), 2,
         "ERROR: Cannot parse " + dir.file("missing.obj") + "\n"},
    };
    for (const Case& c : cases) {
        // Passing --info makes the empty stdout check meaningful: no metadata may appear when
        // rendering fails.
        ProgramResult result = run_program(kPolyrender, {c.input, c.output, "--info"});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.input;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    std::string triangle = dir.file("tri.obj"), unwritable = dir.file("no/folder/x.png");
    write_file(triangle, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ProgramResult result = run_program(kPolyrender, {triangle, unwritable});
    // A write failure shares exit code 2 with a parse failure, so only the message tells them
    // apart.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "ERROR: Cannot write PNG: " + unwritable + "\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, which reserves far more address space than the limit set here.
TEST(PolyrenderTest, RunningOutOfMemoryIsAParseFailure) {
    // 64-index fans: 62 triangles per face line, 1.2 million in all, more than
    // a 128 MiB address space can hold while the list doubles.
    std::string text;
    // Lays 64 vertices on an 8 by 8 grid with z cycling through 0, 1 and 2; i = 10 gives "v 2 1
    // 1".
    for (int i = 0; i < 64; ++i) {
        text += "v " + std::to_string(i % 8) + " " + std::to_string(i / 8) + " " +
                std::to_string(i % 3) + "\n";
    }
    // One face naming all 64 vertices, counted from 1 as OBJ requires. Each line takes 185 bytes,
    // so the text is under 4 MB and it is the triangle list that exhausts the limit.
    std::string face = "f";
    for (int i = 1; i <= 64; ++i) {
        face += " " + std::to_string(i);
    }
    face += "\n";
    for (int i = 0; i < 20'000; ++i) {
        text += face;
    }
    TempFolder dir;
    std::string input = dir.file("fans.obj");
    write_file(input, text);
    ProgramResult limited = run_program(kPolyrender, {input, dir.file("fans.png")}, "", 128L << 20);
    // An ordinary exit code and message are expected, not death by a signal or an uncaught
    // exception.
    EXPECT_EQ(limited.exit_code, 2);
    EXPECT_EQ(limited.err, "ERROR: Cannot parse " + input + "\n");
}
#endif

}  // namespace
