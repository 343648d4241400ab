/*
 * Hands lists of models to the batch renderer and checks the results, the pictures on disk and the
 * log lines. The first test uses the real program; most of the others put a shell script in its
 * place that reads one job per line, input and output path parted by a tab, and answers with lines
 * of JSON. The script's outputs start out as "GOOD" and it writes "NEW", so a file's content tells
 * whether its picture was replaced. Results are looked up under the input path the caller gave,
 * whatever path the renderer saw.
 */
#include "scanner/renderer/batch_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scanner/renderer/renderer_fixture.h"

namespace {

using namespace scanner::renderer;
using namespace renderer_test;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

TEST_F(RendererTest, BatchRunWithRealTrirender) {
    use_real_renderers();
    LogCapture log;
    write_file(path("small.stl"), std::string(133, 'x'));
    // The tab here and the line break in the output folder below would break up a job line, and
    // the byte \xfe is never valid in UTF-8. The item must still be rendered and answered under
    // this path.
    const fs::path odd_input = path("Ör\tdner/pyr\"amid\\.stl");
    fs::create_directories(odd_input.parent_path());
    fs::copy_file(real_file("pyramid.stl"), odd_input);
    const std::vector<BatchItem> items = {
        {real_file("torus.stl"), path("thumbs/torus.png")},
        {real_file("torus_ascii.stl"), path("thumbs/torus_ascii.png")},
        {odd_input, path("thumbs\n\xfe/pyramid.png")},
        {path("small.stl"), path("thumbs/small.png")},
        {path("missing.stl"), path("thumbs/missing.png")},
    };
    const auto results = _native_batch_render_stl(items, 64);
    ASSERT_EQ(results.size(), 5u);
    // A render of the same model on its own, as the measure for the batch's figures.
    const RenderResult single =
        _native_parse_and_render(real_file("torus.stl"), path("single.png"));
    for (const auto& item : {items[0], items[1], items[2]}) {
        const RenderResult& result = results.at(item.input.string());
        ASSERT_TRUE(result.meta) << item.input;
        EXPECT_TRUE(result.thumb_ok) << item.input;
        EXPECT_EQ(png_size(item.output), std::make_pair(64u, 64u)) << item.output;
        EXPECT_EQ(to_json(*result.meta).size(), 11u);
    }
    const render_meta& torus = *results.at(items[0].input.string()).meta;
    EXPECT_EQ(torus.triangle_count, single.meta->triangle_count);
    EXPECT_EQ(torus.voxel_grid, single.meta->voxel_grid);
    EXPECT_TRUE(torus.is_binary);
    EXPECT_FALSE(results.at(items[1].input.string()).meta->is_binary);
    // The file that is too small and the missing one still have an entry, as at() would throw
    // otherwise; it is merely empty, and no log line is written for them.
    for (const auto& item : {items[3], items[4]}) {
        const RenderResult& result = results.at(item.input.string());
        EXPECT_FALSE(result.meta || result.thumb_ok);
        EXPECT_FALSE(fs::exists(item.output));
    }
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, BatchRunWithoutRendererOrWorkStartsNothing) {
    LogCapture log;
    write_file(path("a.stl"), std::string(200, 'x'));
    // Runs before the fake program is put in place: without a renderer the item gets an empty
    // result.
    const auto none = _native_batch_render_stl({{path("a.stl"), path("a.png")}});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none.at(path("a.stl").string()).meta);
    fake("trirender", kRecordRun);
    // Has to follow the creation of the fake, so that the new search finds it.
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_THAT(_native_batch_render_stl({}), IsEmpty());
    write_file(path("small.stl"), std::string(100, 'x'));
    // A renderer is there now, but the only file is too small to be sent, so its entry comes back
    // without a run.
    EXPECT_EQ(_native_batch_render_stl({{path("small.stl"), path("s.png")}}).size(), 1u);
    EXPECT_FALSE(fs::exists(path("runs")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

// A fake batch renderer: for job k (from 1) it runs the shell code given for
// it with $in and $out set; replies are written by that code.
std::string batch_script(const std::string& per_job) {
    // The script cuts each line at its first tab: "/a/in1.stl", tab, "/b/out1.png" gives
    // in=/a/in1.stl and out=/b/out1.png. IFS= and -r keep spaces and backslashes as they are. A
    // blank line ends the jobs. Each line read is also appended to the file jobs, where a test can
    // see what was sent.
    return "k=0\n"
           "while IFS= read -r line; do\n"
           "  [ -z \"$line\" ] && break\n"
           "  k=$((k+1)); in=${line%%\t*}; out=${line#*\t}\n"
           "  echo \"$line\" >> \"$FAKE_DIR/jobs\"\n" +
           per_job +
           "\n"
           "done\n";
}

// Gives the job number as the triangle count, so a test can tell which job a result came from. The
// path goes into the JSON unescaped, so it must hold no quotes or backslashes.
constexpr const char* kOkReply =
    "printf '{\"file\":\"%s\",\"status\":\"ok\",\"triangle_count\":%d}\\r\\n' \"$in\" $k";

class BatchTest : public RendererTest {
  protected:
    void SetUp() override {
        RendererTest::SetUp();
        for (int i = 1; i <= 3; ++i) {
            write_file(input(i), std::string(200, 'x'));
            write_file(output(i), "GOOD");
        }
    }
    fs::path input(int i) const { return path("in" + std::to_string(i) + ".stl"); }
    fs::path output(int i) const { return path("out" + std::to_string(i) + ".png"); }
    std::vector<BatchItem> items(int n) const {
        std::vector<BatchItem> list;
        for (int i = 1; i <= n; ++i) list.push_back({input(i), output(i)});
        return list;
    }
    // Gives -1 for an item without a result and throws if the item has no entry at all.
    std::int64_t triangles(const std::map<std::string, RenderResult>& results, int i) const {
        const RenderResult& result = results.at(input(i).string());
        return result.meta ? result.meta->triangle_count : -1;
    }
};

TEST_F(BatchTest, RepliesWithCrLfBlankAndGarbageLinesAndDuplicates) {
    // Every job prints an empty line and a broken one before its reply. Job 2 also answers twice,
    // first with 99 and then with 2.
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; echo; echo 'garbage {'\n"
                                               "[ $k = 2 ] && printf '{\"file\":\"%s\",\"status\":"
                                               "\"ok\",\"triangle_count\":99}\\n' \"$in\"\n") +
                                   kOkReply));
    LogCapture log;
    const auto results = _native_batch_render_stl(items(3));
    EXPECT_EQ(triangles(results, 1), 1);
    EXPECT_EQ(triangles(results, 2), 2);  // the later reply wins
    EXPECT_EQ(triangles(results, 3), 3);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(results.at(input(i).string()).thumb_ok);
        EXPECT_EQ(read_file(output(i)), "NEW");
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(BatchTest, OnlyAnOkReplyWithANonEmptyPictureReplacesTheThumbnail) {
    // Job 1 writes a picture but reports an error, job 2 reports ok but leaves an empty file, and
    // only job 3 does both right.
    fake("trirender",
         batch_script("case $k in\n"
                      "1) printf PARTIAL > \"$out\"; printf '{\"file\":\"%s\",\"status\":"
                      "\"error\",\"error\":\"write_png_failed\",\"triangle_count\":5}\\n' "
                      "\"$in\";;\n"
                      "2) : > \"$out\"; " +
                      std::string(kOkReply) +
                      ";;\n"
                      "3) printf NEW > \"$out\"; " +
                      kOkReply + ";;\nesac"));
    const auto results = _native_batch_render_stl(items(3));
    EXPECT_FALSE(results.at(input(1).string()).meta);
    EXPECT_FALSE(results.at(input(1).string()).thumb_ok);
    // The figures and the picture are judged apart: an ok reply keeps its figures even when the
    // picture is unusable.
    EXPECT_EQ(triangles(results, 2), 2);
    EXPECT_FALSE(results.at(input(2).string()).thumb_ok);
    EXPECT_TRUE(results.at(input(3).string()).thumb_ok);
    // The script did write to its $out for this job, so the old content shows that $out was a
    // staging file and not the thumbnail itself.
    EXPECT_EQ(read_file(output(1)), "GOOD");
    EXPECT_EQ(read_file(output(2)), "GOOD");
    EXPECT_EQ(read_file(output(3)), "NEW");
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(BatchTest, ACrashAfterSomeRepliesKeepsTheirResults) {
    // The script kills itself after its first reply, so jobs 2 and 3 are never read.
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply +
                                   "\n[ $k = 1 ] && { echo 'segfault' >&2; kill -SEGV $$; }"));
    LogCapture log;
    const auto results = _native_batch_render_stl(items(3));
    EXPECT_EQ(triangles(results, 1), 1);
    EXPECT_FALSE(results.at(input(2).string()).meta);
    EXPECT_EQ(read_file(output(2)), "GOOD");
    const std::string first_job = input(1).string();
    // The signal shows as a negative exit code, SIGSEGV being 11, followed by what the script
    // wrote to stderr. With 1 of 3 replies there, the log also sets the first expected key against
    // the keys found.
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ Batch exit=-11: segfault",
                                         "  │ ⚠ Batch: nur 1/3 JSON-Lines geparst",
                                         "  │   Erwarteter Key: " + first_job,
                                         "  │   Vorhandene Keys: ['" + first_job + "']"));
}

TEST_F(BatchTest, NoReplyAtAllLogsTheStdoutHead) {
    fake("trirender", batch_script("printf NEW > \"$out\"; echo 'not a reply'"));
    LogCapture log;
    const auto results = _native_batch_render_stl(items(2));
    EXPECT_FALSE(results.at(input(1).string()).meta || results.at(input(2).string()).meta);
    EXPECT_EQ(read_file(output(1)), "GOOD");
    // Two jobs ran, so the line appears twice.
    EXPECT_THAT(
        log.lines(),
        ElementsAre("  │ ⚠ Batch: 0 JSON-Lines geparst! stdout=not a reply\nnot a reply\n"));
}

TEST_F(BatchTest, TimeOutGivesNoResultAndLeavesNothingBehind) {
    // Jobs 1 and 2 both reply before the script hangs. Unlike after a crash, a time-out discards
    // those replies too, and all three thumbnails stay as they were.
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply +
                                   "\n[ $k = 2 ] && { " + kHang + "; }"));
    LogCapture log;
    const auto results = _native_batch_render_stl(items(3), 256, 500000, 0.25, 0.5);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(results.at(input(i).string()).meta);
        EXPECT_EQ(read_file(output(i)), "GOOD");
    }
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ Batch TIMEOUT (1s, 3 files)"));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
    // Stopping the script is not enough: the process whose id is in child.pid must have ended as
    // well.
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(BatchTest, UnsafeAndOverlongPathsAreStagedAndAnsweredUnderTheCallersPath) {
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply));
    // Grows by folder names of 200 characters, so that the path as a whole is overlong while each
    // single name stays usable.
    std::string deep = path("").string();
    while (deep.size() < 3900) deep += "/" + std::string(200, 'd');
    const fs::path long_input = fs::path(deep) / "model.stl";
    const fs::path odd_input = path("tab\tin.stl");
    write_file(long_input, std::string(200, 'x'));
    write_file(odd_input, std::string(200, 'x'));
    const auto results = _native_batch_render_stl(
        {{long_input, path("long.png")}, {odd_input, path("odd\xff.png")}, {input(1), output(1)}});
    // The counts are job numbers, so 3, 1 and 2 show that the jobs were sent in the order of the
    // list.
    EXPECT_EQ(triangles(results, 1), 3);
    EXPECT_EQ(results.at(long_input.string()).meta->triangle_count, 1);
    EXPECT_EQ(results.at(odd_input.string()).meta->triangle_count, 2);
    EXPECT_EQ(read_file(path("odd\xff.png")), "NEW");
    std::istringstream jobs(read_file(path("jobs")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(jobs, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    // The first two jobs reach the renderer under staged names for both input and output, while
    // the third keeps its own input path.
    EXPECT_THAT(lines[0], testing::MatchesRegex("/.*/brml_in_[0-9a-f]+\\.stl\t/.*/brml_out_.*"));
    EXPECT_THAT(lines[1], testing::MatchesRegex("/.*/brml_in_[0-9a-f]+\\.stl\t/.*/brml_out_.*"));
    EXPECT_THAT(lines[2], StartsWith(input(1).string() + "\t"));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(BatchTest, AnOutputFolderThatCannotBeMadeFailsOnlyItsItem) {
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply));
    // A plain file where the output path needs a folder, so blocker/sub cannot be created.
    write_file(path("blocker"), "a file, not a folder");
    LogCapture log;
    const auto results =
        _native_batch_render_stl({{input(1), path("blocker/sub/x.png")}, {input(2), output(2)}});
    EXPECT_FALSE(results.at(input(1).string()).meta);
    // Counted as job 1, because the item that failed was never sent to the renderer.
    EXPECT_EQ(triangles(results, 2), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ ⚠ Batch Exception: FileSystemError: "));
}

}  // namespace
