// trirender's batch mode run as a process: job lines in, JSON reply lines out.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "renderers/mesh_fixtures.h"
#include "support/png_picture.h"
#include "support/program_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using render_test::binary_stl;
using render_test::tri;
using renderers::Triangle;
using test_support::ProgramResult;
using test_support::run_program;
using test_support::TempFolder;
using test_support::write_file;

const std::string kTrirenderProgram = test_support::built_program("trirender");

// A last line without a newline still counts, and an empty text gives no lines. Only the newline
// is dropped; a carriage return would stay.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The reply without its two timing members, which must be there.
std::string without_times(const std::string& reply) {
    // The last occurrence is taken, so a file name holding the same text would not be cut. The
    // npos test has to come first, since substr throws for a start beyond the end.
    std::size_t start = reply.rfind(",\"parse_ms\":");
    if (start == std::string::npos ||
        !render_test::matches_digits_pattern(reply.substr(start),
                                             ",\"parse_ms\":#.#,\"total_ms\":#.#}")) {
        // This text equals no expected reply, so the comparison in the test fails and shows the
        // whole reply.
        return "no times in " + reply;
    }
    // The cut removed the closing brace along with the times, so it is put back.
    return reply.substr(0, start) + "}";
}

std::vector<Triangle> upside_down_pyramid() {
    // Base 10 x 10 in y = 1 facing up, apex below: auto-orientation turns it.
    std::vector<float> a = {-5, 1, 5}, b = {5, 1, 5}, c = {5, 1, -5}, d = {-5, 1, -5},
                       apex = {0, 0, 0};
    // Two triangles make the base and four the sides.
    return {tri(a, b, c, {0, 1, 0}), tri(a, c, d, {0, 1, 0}), tri(b, a, apex),
            tri(c, b, apex),         tri(d, c, apex),         tri(a, d, apex)};
}

TEST(BatchTest, ClosedInputEndsAtOnce) {
    // No job text is given, so the program meets the end of its input at once: no replies, just
    // the summary on standard error.
    ProgramResult result = run_program(kTrirenderProgram, {"--batch"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "BATCH: 0 files processed\n");
}

TEST(BatchTest, RepliesPerJob) {
    TempFolder dir;
    std::string one = dir.file("one.stl"), empty = dir.file("empty.stl");
    std::string odd = dir.file("we\"ird\\name.stl");
    write_file(one, binary_stl({tri({0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 1})}));
    write_file(empty, binary_stl({}));
    write_file(odd, binary_stl({tri({0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 1})}));
    std::string missing_folder = dir.file("missing/out.png");
    // A TAB parts input from output, and lines may end in CRLF. The empty line ends the batch, so
    // the job after it gets no reply: seven jobs, six replies.
    std::string jobs = one + "\t" + dir.file("one.png") + "\n" +                    // ok
                       "no separator here\n" +                                      // no TAB
                       dir.file("nothing.stl") + "\t" + dir.file("x.png") + "\n" +  // unreadable
                       empty + "\t" + dir.file("e.png") + "\r\n" +                  // no triangles
                       one + "\t" + missing_folder + "\n" +       // PNG not written
                       odd + "\t" + dir.file("odd.png") + "\n" +  // escaped name
                       "\r\n" +                                   // ends the batch
                       one + "\t" + dir.file("after.png") + "\n";
    ProgramResult result = run_program(kTrirenderProgram, {"--batch", "64", "--info"}, jobs);
    EXPECT_EQ(result.exit_code, 0);
    // Three is the number of jobs whose model could be read: the two that succeed and the one
    // whose PNG could not be written.
    EXPECT_EQ(result.err, "BATCH: 3 files processed\n");
    std::vector<std::string> replies = lines_of(result.out);
    ASSERT_EQ(replies.size(), 6u) << result.out;
    // bbox is the size, maxs minus mins, and center lies halfway: a width of 1 gives 0.5, a height
    // of 2 gives 1. Each of the three edges belongs to a single triangle, so all three count as
    // non-manifold. Both good files hold the same triangle and share these figures.
    std::string figures =
        "\"triangle_count\":1,\"vertex_count\":1,\"is_binary\":1,\"bbox\":[1.0000,2.0000,0.0000],"
        "\"center\":[0.5000,1.0000,0.0000],\"mins\":[0.0000,0.0000,0.0000],\"maxs\":[1.0000,2.0000,"
        "0.0000],"
        "\"non_manifold_edges\":3,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":5389";
    EXPECT_EQ(without_times(replies[0]),
              "{\"file\":\"" + one + "\",\"status\":\"ok\"," + figures + "}");
    // Without a TAB the whole line is reported as the file. Error replies carry no times, so they
    // are compared as they are.
    EXPECT_EQ(
        replies[1],
        "{\"file\":\"no separator here\",\"status\":\"error\",\"error\":\"no_tab_separator\"}");
    EXPECT_EQ(replies[2],
              "{\"file\":\"" + dir.file("nothing.stl") +
                  "\",\"status\":\"error\",\"error\":\"parse_failed\",\"triangle_count\":0}");
    // A file that reads well but holds no triangles gets the same error as a missing one.
    EXPECT_EQ(replies[3],
              "{\"file\":\"" + empty +
                  "\",\"status\":\"error\",\"error\":\"parse_failed\",\"triangle_count\":0}");
    // The count is 1 and not 0, as the model had been read before writing failed.
    EXPECT_EQ(replies[4],
              "{\"file\":\"" + one +
                  "\",\"status\":\"error\",\"error\":\"write_png_failed\",\"triangle_count\":1}");
    // In JSON a quote and a backslash each get a backslash before them, so we"ird\name.stl becomes
    // we\"ird\\name.stl.
    std::string escaped = dir.file("we\\\"ird\\\\name.stl");
    EXPECT_EQ(without_times(replies[5]),
              "{\"file\":\"" + escaped + "\",\"status\":\"ok\"," + figures + "}");

    EXPECT_EQ(test_support::decode_png(dir.file("one.png")).width, 64u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("after.png")));
    // The missing output folder is not created on the way.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(BatchTest, FiguresAreThoseOfFileModeEvenWhenTheModelTurns) {
    TempFolder dir;
    std::string input = dir.file("pyramid.stl");
    write_file(input, binary_stl(upside_down_pyramid()));
    ProgramResult file_mode =
        run_program(kTrirenderProgram, {input, dir.file("file.png"), "--info"});
    // Here --info is left out, and the reply has to hold the figures all the same.
    ProgramResult batch =
        run_program(kTrirenderProgram, {"--batch"}, input + "\t" + dir.file("batch.png") + "\n");
    ASSERT_EQ(file_mode.exit_code, 0);
    ASSERT_EQ(batch.exit_code, 0);
    // The output is "{...}" and a newline. Starting at 1 and taking three characters fewer drops
    // both braces and the newline: "{a}\n" has four characters and leaves "a".
    std::string meta = file_mode.out.substr(1, file_mode.out.size() - 3);  // members without braces
    EXPECT_EQ(without_times(lines_of(batch.out).at(0)),
              "{\"file\":\"" + input + "\",\"status\":\"ok\"," + meta + "}");
    // The base reaches from -5 to 5 and the height is 1; after turning, the model has to stand on
    // y = 0 again, not below it.
    EXPECT_NE(meta.find("\"mins\":[-5.0000,0.0000,-5.0000],\"maxs\":[5.0000,1.0000,5.0000]"),
              std::string::npos)
        << meta;
    // Both pictures show the turned model.
    EXPECT_EQ(test_support::read_file(dir.file("file.png")),
              test_support::read_file(dir.file("batch.png")));
}

TEST(BatchTest, CountIsThatOfTheFileWhateverTheBudget) {
    TempFolder dir;
    std::vector<Triangle> many;
    // Lays the triangles out in 100 columns and 50 rows, so no two are the same: number 4999 lies
    // at x = 99, y = 49.
    for (int i = 0; i < 5000; ++i) {
        float x = static_cast<float>(i % 100), y = static_cast<float>(i / 100);
        many.push_back(tri({x, y, 0}, {x + 1, y, 0}, {x, y + 1, 1}));
    }
    std::string input = dir.file("many.stl");
    write_file(input, binary_stl(many));
    // The budget is a fifth of the triangles in the file, so a count taken after thinning out
    // would differ from 5000.
    ProgramResult result = run_program(kTrirenderProgram, {"--batch", "--max-tris", "1000"},
                                       input + "\t" + dir.file("m.png") + "\n");
    EXPECT_EQ(result.exit_code, 0);
    // The comma after 5000 makes sure that the number ends there.
    EXPECT_NE(result.out.find("\"status\":\"ok\",\"triangle_count\":5000,"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "BATCH: 1 files processed\n");
}

}  // namespace
