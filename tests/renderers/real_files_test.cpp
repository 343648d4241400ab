// Files made by real tools: the renderers report the triangles and the box
// the files hold, and draw a recognisable thumbnail. The expected figures
// were computed independently from the files (float32 arithmetic).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "support/png_picture.h"
#include "support/program_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using test_support::decode_png;
using test_support::Picture;
using test_support::ProgramResult;
using test_support::real_file;
using test_support::run_program;
using test_support::TempFolder;

// One row: an input file, the program that draws it and the complete standard output expected with
// "--info". The text in meta has to end in a closing brace and a newline, because the batch test
// cuts exactly those two characters off.
struct RealFile {
    const char* name;
    const char* program;
    const char* meta;
};

const RealFile kRealFiles[] = {
    {"bunny.stl", "trirender",
     "{\"triangle_count\":292,\"vertex_count\":292,\"is_binary\":1,\"bbox\":[108.1228,86.6250,107."
     "2598],"
     "\"center\":[30.1715,1.8848,58.8838],\"mins\":[-23.8899,-41.4276,5.2539],"
     "\"maxs\":[84.2329,45.1973,112.5136],\"non_manifold_edges\":0,\"flipped_normals\":0,"
     "\"degenerate_tris\":0,"
     "\"voxel_grid\":8588716330694168575}\n"},
    {"torus.stl", "trirender",
     "{\"triangle_count\":3072,\"vertex_count\":3072,\"is_binary\":1,\"bbox\":[28.5400,28.5400,5."
     "6600],"
     "\"center\":[0.0000,0.0000,2.8300],\"mins\":[-14.2700,-14.2700,0.0000],\"maxs\":[14.2700,14."
     "2700,5.6600],"
     "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
     "\"voxel_grid\":18446744073709551615}\n"},
    {"torus_ascii.stl", "trirender",
     "{\"triangle_count\":3072,\"vertex_count\":3072,\"is_binary\":0,\"bbox\":[28.5400,28.5400,5."
     "6600],"
     "\"center\":[0.0000,0.0000,2.8300],\"mins\":[-14.2700,-14.2700,0.0000],\"maxs\":[14.2700,14."
     "2700,5.6600],"
     "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
     "\"voxel_grid\":18446744073709551615}\n"},
    {"box.stl", "trirender",
     "{\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":1,\"bbox\":[25.0000,25.0000,25.0000]"
     ","
     "\"center\":[14.2525,17.3363,12.5000],\"mins\":[1.7525,4.8363,0.0000],\"maxs\":[26.7525,29."
     "8363,25.0000],"
     "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
     "\"voxel_grid\":15928626106937171213}\n"},
    {"pyramid.stl", "trirender",
     "{\"triangle_count\":6,\"vertex_count\":6,\"is_binary\":1,\"bbox\":[25.0000,25.0000,25.0000],"
     "\"center\":[14.7127,16.0850,12.5000],\"mins\":[2.2127,3.5850,0.0000],\"maxs\":[27.2127,28."
     "5850,25.0000],"
     "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":"
     "288406985206979853}\n"},
    {"M3_hex_nut.stl", "trirender",
     "{\"triangle_count\":620,\"vertex_count\":620,\"is_binary\":1,\"bbox\":[5.5000,6.3509,1.8000],"
     "\"center\":[0.0000,0.0000,0.9000],\"mins\":[-2.7500,-3.1754,0.0000],\"maxs\":[2.7500,3.1754,"
     "1.8000],"
     "\"non_manifold_edges\":0,\"flipped_normals\":0,\"degenerate_tris\":0,"
     "\"voxel_grid\":18437729860773281727}\n"},
    {"hex_nut.obj", "polyrender",
     "{\"triangle_count\":620,\"vertex_count\":312,\"is_binary\":0,\"bbox\":[5.5000,6.3509,1.8000],"
     "\"center\":[0.0000,0.0000,0.9000],\"mins\":[-2.7500,-3.1754,0.0000],\"maxs\":[2.7500,3.1754,"
     "1.8000],"
     "\"voxel_grid\":18437729860773281727}\n"},
};

// The drawn columns and rows, both ends included. It starts inside out, so the first drawn pixel
// sets all four sides. If nothing is drawn, left and top stay at UINT32_MAX and the limits checked
// in the test fail.
struct Extent {
    uint32_t left = UINT32_MAX, right = 0, top = UINT32_MAX, bottom = 0;
};

Extent drawn_extent(const Picture& picture) {
    Extent extent;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            // Only the red byte is compared, so a pixel counts as drawn exactly when its red
            // differs from the background's 245.
            if (picture.pixel(x, y)[0] != 245) {
                extent.left = std::min(extent.left, x);
                extent.right = std::max(extent.right, x);
                extent.top = std::min(extent.top, y);
                extent.bottom = std::max(extent.bottom, y);
            }
        }
    }
    return extent;
}

TEST(RealFilesTest, FiguresAndThumbnails) {
    for (const RealFile& file : kRealFiles) {
        // Each file gets its own folder, so a thumbnail left by the previous round can never be
        // decoded in place of one that was not written.
        TempFolder dir;
        std::string output = dir.file("thumb.png");
        ProgramResult result = run_program(test_support::built_program(file.program),
                                           {real_file(file.name), output, "--info"});
        EXPECT_EQ(result.exit_code, 0) << file.name << ": " << result.err;
        EXPECT_EQ(result.out, file.meta) << file.name;
        Picture picture = decode_png(output);
        // The pixel checks below need a decoded picture, so a failed decode ends the whole test
        // here and the remaining rows are not tried.
        ASSERT_TRUE(picture.ok) << file.name;
        EXPECT_EQ(picture.width, 256u) << file.name;
        EXPECT_EQ(picture.height, 256u) << file.name;
        // The model fills a good part of the picture on both sides of its
        // middle, and the corners stay background.
        EXPECT_GT(picture.drawn_pixels(), 256u * 256u / 10) << file.name;
        Extent extent = drawn_extent(picture);
        // The middle of the 256-pixel picture is 128, and the limits lie 28 pixels to each side of
        // it: 128 - 28 = 100 and 128 + 28 = 156. A model drawn too small or pushed to one side
        // misses at least one of the four.
        EXPECT_LT(extent.left, 100u) << file.name;
        EXPECT_GT(extent.right, 156u) << file.name;
        EXPECT_LT(extent.top, 100u) << file.name;
        EXPECT_GT(extent.bottom, 156u) << file.name;
        EXPECT_EQ(picture.pixel(0, 0)[0], 245) << file.name;
        // The background has to be opaque, not merely the right shade.
        EXPECT_EQ(picture.pixel(0, 0)[3], 255) << file.name;
    }
}

// Compares the bytes of the two PNG files, not their decoded pixels. This holds only as long as
// nothing but the picture reaches the file: a time stamp or the name of the input in the PNG would
// make it fail.
TEST(RealFilesTest, AsciiAndBinaryTorusDrawTheSamePicture) {
    TempFolder dir;
    run_program(test_support::built_program("trirender"),
                {real_file("torus.stl"), dir.file("binary.png")});
    run_program(test_support::built_program("trirender"),
                {real_file("torus_ascii.stl"), dir.file("ascii.png")});
    EXPECT_EQ(test_support::read_file(dir.file("binary.png")),
              test_support::read_file(dir.file("ascii.png")));
}

TEST(RealFilesTest, BatchOfRealFilesMatchesFileMode) {
    TempFolder dir;
    std::string jobs;
    for (const RealFile& file : kRealFiles) {
        if (std::string(file.program) == "trirender") {
            // One job per line: the input path, a tab, the output path. A tab or line break inside
            // a path would break this layout.
            jobs += real_file(file.name) + "\t" + dir.file(std::string(file.name) + ".png") + "\n";
        }
    }
    ProgramResult result = run_program(test_support::built_program("trirender"), {"--batch"}, jobs);
    // The number is the count of trirender rows in kRealFiles, so adding or removing such a row
    // means changing it here as well.
    EXPECT_EQ(result.err, "BATCH: 6 files processed\n");
    std::size_t at = 0;
    for (const RealFile& file : kRealFiles) {
        // The same choice of rows as when the jobs were built, which keeps the n-th answer line
        // paired with the n-th job.
        if (std::string(file.program) != "trirender") {
            continue;
        }
        std::string meta(file.meta);
        // A batch line carries the figures of file mode inside a larger object. Starting at 1
        // drops the opening brace, and the length of size - 3 also leaves out the closing brace
        // and newline: "{"a":1}\n" has 8 characters, and the 5 from position 1 are "a":1. The path
        // is inserted without JSON escaping, so it must hold no quote, backslash or control
        // character.
        std::string expected = "{\"file\":\"" + real_file(file.name) + "\",\"status\":\"ok\"," +
                               meta.substr(1, meta.size() - 3);
        std::size_t line_end = result.out.find('\n', at);
        // Has to stop the test: npos + 1 wraps to 0, and the next round would read the first line
        // again.
        ASSERT_NE(line_end, std::string::npos);
        // Compares only the start of the line, up to the last figure; what follows in the batch
        // line is not looked at here.
        EXPECT_EQ(result.out.substr(at, expected.size()), expected) << file.name;
        at = line_end + 1;
    }
}

}  // namespace
