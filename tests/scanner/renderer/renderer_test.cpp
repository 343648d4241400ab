/*
 * Tests the renderer driver from program discovery through staging, the process runner and the
 * single-file, triangle, 3MF and batch runs. Most tests put a shell script in place of a renderer,
 * call one render function, and then look at the result, the target file, the captured log and the
 * private temporary folder. A target usually holds GOOD or OLD beforehand, so its content
 * afterwards tells whether a new picture was committed. Program lookups are cached for the
 * process, so a script under a new name is seen only if no lookup came before it or
 * reset_discovery follows. Tests named Real run the built programs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "scanner/log_capture.h"
#include "scanner/renderer/batch_run.h"
#include "scanner/renderer/process_run.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/single_runs.h"
#include "scanner/renderer/staging.h"
#include "scanner/renderer/tmf_run.h"
#include "scanner/threemf/tmf_parser.h"
#include "support/data_dir.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::renderer;
using json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// ---------------------------------------------------------------- fixtures

using scanner_test::LogCapture;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using test_support::write_script;

std::string real_file(const char* name) { return std::string(BRIMLOW_TEST_DATA) + "/real/" + name; }

// Temporary files of the driver still lying in the private folder.
std::vector<std::string> staging_leftovers() {
    std::vector<std::string> names;
    // The listing is not recursive, so a staging folder that was left behind counts once, by its
    // own name.
    for (const auto& entry : fs::directory_iterator(platform::private_temp_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("brml_")) names.push_back(name);
    }
    return names;
}

// Width and height from a PNG's IHDR chunk, {0, 0} when it is no PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& path) {
    const std::string bytes = read_file(path);
    // The signature takes 8 bytes, the length and type of the first chunk 4 each, then width and
    // height 4 each, 24 in all. A shorter file could not be read up to the height.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        // Builds a big-endian number byte by byte, whatever the host's order: 00 00 01 00 gives
        // 256. Without the cast to unsigned char, a byte from 0x80 up would be sign-extended and
        // spoil the higher bits.
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// True when the process is gone or only a zombie waiting to be reaped.
bool process_ended(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    // The second field is the program name in parentheses, which may itself contain a closing one,
    // so the last is taken. In "123 (sleep) Z 1" it stands at index 10 and the state letter at 12.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

// Every test gets a folder of fake renderer programs (empty at first) that
// discovery searches instead of the real places; FAKE_DIR names the test's
// folder for the scripts.
class RendererTest : public testing::Test {
  protected:
    void SetUp() override {
        // The folder list can be set while the folder is still empty, because the search runs at
        // the first lookup. A test may therefore call fake() right away, without another reset.
        reset_discovery(std::vector<fs::path>{programs()});
        fs::create_directories(programs());
        ::setenv("FAKE_DIR", dir_.path().c_str(), 1);
    }
    // Drops the cached paths into this test's folder, which a later test in the same process would
    // otherwise get.
    void TearDown() override { reset_discovery(); }

    fs::path programs() const { return dir_.path() / "programs"; }
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    // Writing a name again replaces the script. A path that discovery has cached stays valid, so
    // the new body runs at the next call without a reset.
    void fake(const std::string& name, const std::string& body) {
        write_script(programs() / name, body);
    }
    static void use_real_renderers() { reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR}); }

    TempFolder dir_;
};

// The text goes to stderr with exit status 1; the smoke test must accept it in spite of the
// status.
constexpr const char* kUsage = "echo 'STL Thumbnail Renderer - usage' >&2; exit 1";
constexpr const char* kLumUsage = "echo 'lumrender --render-3mf OUT SIZE' >&2; exit 1";
// Starts a grandchild and waits for it, so the run outlasts any short time-out and a kill that
// reached only the shell would leave the sleep behind. The grandchild's process number goes to
// child.pid.
constexpr const char* kHang = "sleep 30 & echo $! > \"$FAKE_DIR/child.pid\"; wait";
// Appends instead of overwriting: a missing file proves that nothing was started, and the number
// of lines gives the number of starts.
constexpr const char* kRecordRun = "echo run >> \"$FAKE_DIR/runs\"";

// ---------------------------------------------------------------- records

TEST(VoxelToSigned, KeepsAllSixtyFourBits) {
    // The bits stay and only their reading changes: 2^63 - 1 is the last value that keeps its
    // sign, 2^63 becomes the smallest signed number, and all bits set becomes -1.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {0, 0},
        {9223372036854775807ULL, 9223372036854775807LL},
        {9223372036854775808ULL, std::numeric_limits<std::int64_t>::min()},
        {18446744073709551615ULL, -1},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_voxel_to_signed(in), out) << in;
}

// ---------------------------------------------------------------- discovery

TEST(RendererSearchFolders, ProgramFolderThenBinThenAbsolutePathEntries) {
    // The empty entry, the relative folder and the dot are dropped, since what they find would
    // depend on the current folder. The program folder and its bin come before PATH, so programs
    // shipped with the application win.
    EXPECT_EQ(renderer_search_folders("/opt/app", "/usr/bin::relative/dir:.:/bin"),
              (std::vector<fs::path>{"/opt/app", "/opt/app/bin", "/usr/bin", "/bin"}));
    EXPECT_EQ(renderer_search_folders("/opt/app", ""),
              (std::vector<fs::path>{"/opt/app", "/opt/app/bin"}));
}

TEST_F(RendererTest, FinderTakesTheFirstFolderHoldingAnExecutableFile) {
    fs::create_directories(path("a/trirender"));        // a folder is not the program
    write_file(path("b/trirender"), "not executable");  // nor a plain file
    write_script(path("c/trirender"), kUsage);
    write_script(path("d/trirender"), kUsage);
    // Four candidates in order: a folder of that name, a file without execute permission, and two
    // usable scripts. The first two must be skipped without ending the search, and the third must
    // win over the fourth.
    reset_discovery(std::vector<fs::path>{path("a"), path("b"), path("c"), path("d")});
    EXPECT_EQ(_find_native_renderer(), path("c/trirender"));
    EXPECT_TRUE(has_native_renderer());
}

TEST_F(RendererTest, SearchIsMadeOncePerProcessUntilReset) {
    // This first lookup finds an empty folder and thereby fixes the answer; the script written
    // next is ignored until the reset.
    EXPECT_EQ(_find_native_renderer(), std::nullopt);
    fake("trirender", kUsage);
    EXPECT_EQ(_find_native_renderer(), std::nullopt);  // the miss is cached
    EXPECT_FALSE(has_native_renderer());
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_EQ(_find_native_renderer(), programs() / "trirender");
}

TEST_F(RendererTest, ThreemfBinaryFallsBackToTrirender) {
    fake("trirender", kUsage);
    // Finding a program and having 3MF support are separate answers: trirender is returned as a
    // stand-by, yet support stays false until lumrender is the one found.
    EXPECT_EQ(_find_3mf_binary(), programs() / "trirender");
    EXPECT_FALSE(_has_render_3mf_support());
    fake("lumrender", kLumUsage);
    EXPECT_FALSE(_has_render_3mf_support());  // decided once per process
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_EQ(_find_3mf_binary(), programs() / "lumrender");
    EXPECT_TRUE(_has_render_3mf_support());
}

TEST_F(RendererTest, RequireNativeRenderersNamesTheMissingOnesInTheFrame) {
    struct Case {
        std::vector<std::string> present;
        std::string title;
    };
    // The joined names are padded to 32 columns: lumrender takes 9 and gets 23 blanks, "trirender
    // + polyrender" takes 22 and gets 10. The list of all three takes 34, more than the field, and
    // is followed by the frame at once.
    const std::string pad23(23, ' ');
    const std::vector<Case> cases = {
        {{"trirender", "polyrender"}, "  ║  FEHLER: Renderer fehlt — lumrender" + pad23 + "║"},
        {{}, "  ║  FEHLER: Renderer fehlt — trirender + lumrender + polyrender║"},
        {{"lumrender"},
         "  ║  FEHLER: Renderer fehlt — trirender + polyrender" + std::string(10, ' ') + "║"},
    };
    for (const Case& c : cases) {
        // Every case needs its own folder, because the scripts of the case before would otherwise
        // count as present.
        TempFolder folder;
        for (const auto& name : c.present) write_script(folder.path() / name, kUsage);
        reset_discovery(std::vector<fs::path>{folder.path()});
        try {
            require_native_renderers();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            std::vector<std::string> lines;
            std::istringstream text(e.what());
            for (std::string line; std::getline(text, line);) lines.push_back(line);
            std::string border;
            // The sign is several bytes long in UTF-8, so it is appended 62 times as a string
            // rather than filled in as a char.
            for (int i = 0; i < 62; ++i) border += "═";
            // The text opens with a line break, which makes lines[0] empty, and its closing break
            // yields no further line. This is an ASSERT because the checks below index up to 15.
            ASSERT_EQ(lines.size(), 16u);
            EXPECT_EQ(lines[0], "");
            EXPECT_EQ(lines[1], "  ╔" + border + "╗");
            EXPECT_EQ(lines[2], c.title);
            EXPECT_EQ(lines[3], "  ╠" + border + "╣");
            EXPECT_EQ(lines[4], "  ║  Brimlow benötigt die kompilierten Renderer-Programme." +
                                    std::string(5, ' ') + "║");
            EXPECT_EQ(lines[6], "  ║" + std::string(60, ' ') + "║");
            EXPECT_EQ(lines[15], "  ╚" + border + "╝");
            EXPECT_EQ(std::string(e.what()).back(), '\n');
        }
    }
    for (const char* name : {"trirender", "lumrender", "polyrender"}) fake(name, kUsage);
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_NO_THROW(require_native_renderers());
}

TEST_F(RendererTest, SmokeTestReadsTheUsageTitle) {
    struct Case {
        const char* script;
        bool ok;
        std::string message;  // prefix of the message
    };
    // What counts is the usage title in the output. The first script exits with 1 and passes; a
    // silent exit 0 fails, and the message then carries the status that was seen.
    const std::vector<Case> cases = {
        {kUsage, true, "OK ("},
        {"exit 0", false, "Unerwartete Ausgabe (exit=0)"},
        {"echo something else; exit 4", false, "Unerwartete Ausgabe (exit=4)"},
        {kHang, false, "ProcessTimeout: "},
    };
    // No program exists yet, and this miss is cached; the reset inside the loop is what lets the
    // scripts be found.
    EXPECT_EQ(_test_native_renderer(), std::make_pair(false, std::string("Binary nicht gefunden")));
    for (const Case& c : cases) {
        fake("trirender", c.script);
        reset_discovery(std::vector<fs::path>{programs()});
        const auto [ok, message] = _test_native_renderer(0.5);
        EXPECT_EQ(ok, c.ok) << c.script;
        EXPECT_THAT(message, StartsWith(c.message)) << c.script;
    }
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(RendererTest, RealProgramsAreFoundAndPassTheSmokeTest) {
    use_real_renderers();
    EXPECT_EQ(_find_obj_renderer(), fs::path(BRIMLOW_APP_DIR) / "polyrender");
    EXPECT_EQ(
        _test_native_renderer(),
        std::make_pair(true, "OK (" + (fs::path(BRIMLOW_APP_DIR) / "trirender").string() + ")"));
}

// ---------------------------------------------------------------- staging

TEST(RendererSafePath, RejectsWhatWouldBreakTheRendererProtocol) {
    // Names travel to the renderers as arguments and as tab-separated lines, so control
    // characters, DEL included, are refused, as are an empty name and a leading dash. A lone byte
    // fc is not valid UTF-8, while a properly encoded umlaut passes. In "tab\there" the escape is
    // a tab followed by "here".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/lib/models/cube.stl", true},
        {"/lib/Müller/Würfel ä.stl", true},  // UTF-8 is fine
        {"relative/cube.stl", true},
        {"", false},
        {"/lib/tab\there.stl", false},
        {"/lib/line\nfeed.stl", false},
        {"/lib/cr\r.stl", false},
        {"/lib/del\x7f.stl", false},
        {"/lib/latin1 \xfc.stl", false},  // not UTF-8
        {"--stdin", false},               // would be read as an option
    };
    for (const auto& [text, safe] : cases) EXPECT_EQ(_is_renderer_safe_path(text), safe) << text;
}

TEST_F(RendererTest, SafeInputPassesUnchanged) {
    // The name is not ASCII, and still no staging takes place: valid UTF-8 is enough for the input
    // to be used where it lies.
    const fs::path input = path("Würfel.stl");
    write_file(input, "solid");
    const StagedInput staged = _ensure_ascii_input_path(input);
    EXPECT_EQ(staged.path(), input);
    EXPECT_FALSE(staged.is_temporary());
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, UnsafeInputIsLinkedUnderATemporaryNameAndRemovedAfterwards) {
    // The three names cover a line break, a byte that is not UTF-8 with an upper-case extension,
    // and a name with no extension. The extension must survive as it is written, even when it is
    // empty.
    for (const std::string name : {"line\nfeed.stl", "latin1 \xfc.STL", "noext\t"}) {
        const fs::path input = path(name);
        write_file(input, "model bytes");
        // Kept outside the block, since the name is needed after the staged input has been
        // destroyed, which is what removes the link.
        fs::path temporary;
        {
            const StagedInput staged = _ensure_ascii_input_path(input);
            temporary = staged.path();
            EXPECT_TRUE(staged.is_temporary());
            EXPECT_EQ(temporary.parent_path(), platform::private_temp_dir());
            EXPECT_THAT(temporary.filename().string(), StartsWith("brml_in_"));
            EXPECT_EQ(temporary.extension(), input.extension());
            EXPECT_TRUE(_is_renderer_safe_path(temporary.native()));
            EXPECT_EQ(read_file(temporary), "model bytes");
        }
        EXPECT_FALSE(fs::exists(temporary));
        // Removing the temporary name must leave the caller's file and its bytes alone.
        EXPECT_EQ(read_file(input), "model bytes");
    }
}

TEST_F(RendererTest, UnreadableUnsafeInputLogsTheCopyLineAndPassesThePath) {
    LogCapture log;
    // The name needs staging but there is no file to link or copy. The driver then logs one line
    // and hands back the original path, leaving the failure to the renderer, instead of throwing.
    const fs::path missing = path("gone\n.stl");
    const StagedInput staged = _ensure_ascii_input_path(missing);
    EXPECT_EQ(staged.path(), missing);
    EXPECT_FALSE(staged.is_temporary());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ ⚠ ASCII-Staging Copy-Fehler: FileSystemError: "));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, StagedOutputReplacesTheTargetOnlyWithANonEmptyFile) {
    struct Case {
        const char* written;  // nullptr: the renderer wrote nothing
        bool committed;
    };
    // Three outcomes of a renderer: no file, an empty file, and one with content. Only the last
    // may be committed; for the others commit() returns false and the old thumbnail stays.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"NEW", true}}) {
        const fs::path target = path("thumbs/sub/model.png");
        write_file(target, "GOOD");
        {
            StagedOutput out(target);
            // The renderer writes into the private folder and never to the target itself, so a run
            // that breaks off half-way cannot damage an existing thumbnail.
            EXPECT_EQ(out.path().parent_path(), platform::private_temp_dir());
            EXPECT_THAT(out.path().filename().string(), StartsWith("brml_out_"));
            EXPECT_EQ(out.path().extension(), ".png");
            if (c.written) write_file(out.path(), c.written);
            EXPECT_EQ(out.commit(), c.committed);
        }
        EXPECT_EQ(read_file(target), c.committed ? "NEW" : "GOOD");
        EXPECT_THAT(staging_leftovers(), IsEmpty());
    }
}

TEST_F(RendererTest, StagedOutputMakesTheTargetFolderAndDefaultsToPng) {
    // Neither new nor new/folder exists, so the staging has to create both. The target has no
    // extension, and the temporary file gets .png while the target keeps its bare name.
    const fs::path target = path("new/folder/thumb");
    StagedOutput out(target);
    EXPECT_EQ(out.path().extension(), ".png");
    write_file(out.path(), "NEW");
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(read_file(target), "NEW");
}

TEST_F(RendererTest, StagingWorksAcrossFileSystems) {
    struct stat shm {
    }, temp{};
    // Links and renames fail only between different devices, so the test has a point only if
    // /dev/shm and the private folder report different device numbers. Otherwise it is skipped,
    // not passed.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(platform::private_temp_dir().c_str(), &temp) != 0 ||
        shm.st_dev == temp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    TempFolder other;  // under TMPDIR; the test moves it to /dev/shm below
    // Borrows the unique folder name from the temporary folder, so that runs side by side do not
    // meet in /dev/shm.
    const fs::path folder = fs::path("/dev/shm") / other.path().filename();
    fs::create_directories(folder);
    const fs::path input = folder / "line\nfeed.stl";
    write_file(input, "model bytes");
    {
        // The odd name forces staging and the other device rules out a link, which leaves copying
        // as the way to get the bytes across.
        const StagedInput staged = _ensure_ascii_input_path(input);  // no link across devices
        EXPECT_TRUE(staged.is_temporary());
        EXPECT_EQ(read_file(staged.path()), "model bytes");
        StagedOutput out(folder / "thumb.png");
        write_file(out.path(), "NEW");
        EXPECT_TRUE(out.commit());  // no rename across devices
    }
    EXPECT_EQ(read_file(folder / "thumb.png"), "NEW");
    EXPECT_THAT(staging_leftovers(), IsEmpty());
    // This folder lies outside the fixture's own, so it is removed by hand, after the block has
    // ended the staging objects that refer to it.
    fs::remove_all(folder);
}

TEST_F(RendererTest, StagedPrefixMovesTheNumberedPicturesOnCommit) {
    // The last part is the start of a file name, not a folder: picture 0 ends up as
    // name_hash_obj0.png.
    const fs::path prefix = path("thumbs/name_hash_obj");
    {
        // The pictures are collected in a folder of their own under a staged prefix, whose number
        // and ending the renderer appends.
        StagedPrefix staged(prefix);
        EXPECT_THAT(staged.path().parent_path().filename().string(), StartsWith("brml_prefix_"));
        write_file(staged.path().string() + "0.png", "P0");
        write_file(staged.path().string() + "1.png", "P1");
        write_file(staged.path().string() + "2.png", "");  // incomplete: not moved
        write_file(staged.path().parent_path() / "other.png", "X");
        // Four files lie in the folder and two are moved: number 2 is empty, and other.png does
        // not start with the prefix. The return value counts the moved ones.
        EXPECT_EQ(staged.commit(), 2);
    }
    EXPECT_EQ(read_file(path("thumbs/name_hash_obj0.png")), "P0");
    EXPECT_EQ(read_file(path("thumbs/name_hash_obj1.png")), "P1");
    EXPECT_FALSE(fs::exists(path("thumbs/name_hash_obj2.png")));
    EXPECT_FALSE(fs::exists(path("thumbs/other.png")));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

// ---------------------------------------------------------------- runner

TEST_F(RendererTest, RunnerReturnsStatusAndBothOutputs) {
    struct Case {
        std::string script;
        std::optional<std::string> input;
        int code;
        std::string out, err;
    };
    // A signal is reported as its negated number, so SIGSEGV, number 11, gives -11. The script
    // that exits with 2 leaves 1 MiB of input unread; the runner's write hits a closed pipe, which
    // must neither raise an error nor lose the status and stderr.
    const std::vector<Case> cases = {
        {"exit 0", std::nullopt, 0, "", ""},
        {"echo out; echo err >&2; exit 3", std::nullopt, 3, "out\n", "err\n"},
        {"cat; echo done >&2", "piped bytes", 0, "piped bytes", "done\n"},
        {"wc -c", std::nullopt, 0, "0\n", ""},  // no input: end of input at once
        {"echo rejected >&2; exit 2", std::string(1 << 20, 'x'), 2, "", "rejected\n"},
        {"kill -SEGV $$", std::nullopt, -11, "", ""},
    };
    for (const Case& c : cases) {
        fake("child", c.script);
        const RunResult run =
            _run_subprocess_interruptible({(programs() / "child").string()}, c.input, 10.0);
        EXPECT_EQ(run.returncode, c.code) << c.script;
        EXPECT_EQ(run.out, c.out) << c.script;
        EXPECT_EQ(run.err, c.err) << c.script;
    }
}

TEST_F(RendererTest, RunnerFeedsAChildThatFloodsItsOutputBeforeReadingInput) {
    // Writes 4 MiB before it reads anything: input and output must flow at once.
    fake("child", "head -c 4194304 /dev/zero; cat > \"$FAKE_DIR/input\"");
    // With 2 MiB of input against 4 MiB of output, both far beyond a pipe's buffer, writing first
    // and reading later would lock both sides: the child waits for its output to be read, the
    // runner for its input to be taken.
    const std::string input(2 << 20, 'i');
    const RunResult run =
        _run_subprocess_interruptible({(programs() / "child").string()}, input, 20.0);
    EXPECT_EQ(run.returncode, 0);
    EXPECT_EQ(run.out.size(), 4194304u);
    EXPECT_EQ(read_file(path("input")), input);
}

TEST_F(RendererTest, RunnerKillsTheWholeChildTreeAtTheDeadline) {
    fake("child", kHang);
    // The script would run for 30 seconds; the deadline of 0.3 ends it with an exception, not with
    // a RunResult that holds a special code.
    EXPECT_THROW(
        _run_subprocess_interruptible({(programs() / "child").string()}, std::nullopt, 0.3),
        platform::ProcessTimeout);
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(RendererTest, RunnerLetsAStartFailureThrough) {
    // A program that cannot be started gives no RunResult at all, so a caller has to catch this
    // exception apart from ordinary exit codes.
    EXPECT_THROW(_run_subprocess_interruptible({path("absent").string()}),
                 platform::ProcessStartError);
}

// ---------------------------------------------------------------- triangle stream

const std::vector<Triangle> kTetrahedron = {
    Triangle{Vec3{0, 0, 0}, Vec3{10, 0, 0}, Vec3{0, 10, 0}},
    Triangle{Vec3{0, 0, 0}, Vec3{0, 0, 10}, Vec3{10, 0, 0}},
    Triangle{Vec3{0, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}},
    Triangle{Vec3{10, 0, 0}, Vec3{0, 0, 10}, Vec3{0, 10, 0}},
};

TEST_F(RendererTest, TriangleStreamIsTheCountAndNineFloatsPerTriangle) {
    fake("trirender",
         "cat > \"$FAKE_DIR/stream\"; echo \"$@\" > \"$FAKE_DIR/args\"; printf P > \"$2\"");
    // All nine numbers can be held exactly as floats, 9.5 too, which allows the comparison below
    // without a tolerance.
    const std::vector<Triangle> one = {Triangle{Vec3{1, 2, 3}, Vec3{4, 5, 6}, Vec3{7, 8, 9.5}}};
    EXPECT_TRUE(_native_render_triangles(one, path("out/t.png"), 128, 2000));
    const std::string stream = read_file(path("stream"));
    // 4 bytes for the count and 9 * 4 for the corners give 40, with no normals and no padding in
    // between. The ASSERT keeps the copies below inside the string.
    ASSERT_EQ(stream.size(), 40u);
    std::uint32_t count = 0;
    std::memcpy(&count, stream.data(), 4);
    EXPECT_EQ(count, 1u);
    float values[9];
    std::memcpy(values, stream.data() + 4, 36);
    EXPECT_THAT(values, testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9.5f));
    // The second argument is the staged name, not out/t.png; the script's P gets to the target
    // through the commit after the run.
    EXPECT_THAT(
        read_file(path("args")),
        testing::MatchesRegex("--stdin /.*/brml_out_[0-9a-f]+\\.png 128 --max-tris 2000\n"));
    EXPECT_EQ(read_file(path("out/t.png")), "P");
}

TEST_F(RendererTest, TriangleRunFailuresReturnFalseAndKeepTheOldThumbnail) {
    struct Case {
        const char* script;
        std::vector<Triangle> triangles;
    };
    // Two of the five must fail before any program starts: the empty list, and the corner at 1e39,
    // above the largest float of about 3.4e38. Both use the recording script, so the missing runs
    // file at the end proves it. The others fail by exit status, by signal and by time-out.
    const std::vector<Case> cases = {
        {kRecordRun, {}},  // an empty list starts nothing
        {"printf PARTIAL > \"$2\"; exit 2", kTetrahedron},
        {"printf PARTIAL > \"$2\"; kill -SEGV $$", kTetrahedron},
        {kHang, kTetrahedron},
        {kRecordRun, {Triangle{Vec3{1e39, 0, 0}, Vec3{}, Vec3{}}}},  // beyond float range
    };
    for (const Case& c : cases) {
        fake("trirender", c.script);
        write_file(path("t.png"), "GOOD");
        // The short time-out of 0.5 matters to the hanging script alone; the others end by
        // themselves.
        EXPECT_FALSE(_native_render_triangles(c.triangles, path("t.png"), 256, 500000, 0.5));
        EXPECT_EQ(read_file(path("t.png")), "GOOD") << c.script;
        EXPECT_THAT(staging_leftovers(), IsEmpty());
    }
    EXPECT_FALSE(fs::exists(path("runs")));
}

TEST_F(RendererTest, RealTrirenderDrawsTriangles) {
    use_real_renderers();
    // The target has an umlaut in its folder and a tab in its name. The real program gets the
    // staged name instead, and the commit creates the folder.
    const fs::path out = path("Ordner mit ü/tab\there.png");
    EXPECT_TRUE(_native_render_triangles(kTetrahedron, out, 64));
    EXPECT_EQ(png_size(out), std::make_pair(64u, 64u));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

// ---------------------------------------------------------------- single-file runs

TEST_F(RendererTest, RealTrirenderGivesTheStlRecord) {
    use_real_renderers();
    LogCapture log;
    const RenderResult binary = _native_parse_and_render(real_file("torus.stl"), path("a.png"));
    const RenderResult ascii =
        _native_parse_and_render(real_file("torus_ascii.stl"), path("b.png"));
    ASSERT_TRUE(binary.meta && ascii.meta);
    EXPECT_TRUE(binary.thumb_ok && ascii.thumb_ok);
    EXPECT_EQ(png_size(path("a.png")), std::make_pair(256u, 256u));
    // A binary STL has 80 header bytes followed by the triangle count as a 32-bit number, so the
    // expected value comes from the model file itself and not from the program under test.
    const std::string bytes = read_file(real_file("torus.stl"));
    std::uint32_t header_count = 0;
    std::memcpy(&header_count, bytes.data() + 80, 4);
    EXPECT_EQ(binary.meta->triangle_count, header_count);
    EXPECT_EQ(binary.meta->vertex_count, header_count);
    EXPECT_TRUE(binary.meta->is_binary);
    EXPECT_FALSE(ascii.meta->is_binary);
    EXPECT_EQ(ascii.meta->triangle_count, header_count);
    // The same shape must give the same voxel grid in either file format. The check for a value
    // other than zero keeps two empty grids from passing as equal.
    EXPECT_EQ(ascii.meta->voxel_grid, binary.meta->voxel_grid);
    EXPECT_NE(binary.meta->voxel_grid, 0);
    for (int axis = 0; axis < 3; ++axis) {
        // The box is stored as extents, so each axis must be the greatest minus the least
        // coordinate, within float rounding.
        EXPECT_NEAR(binary.meta->bbox[axis],
                    (*binary.meta->maxs)[axis] - (*binary.meta->mins)[axis], 1e-3);
    }
    // Eleven keys are the eight that an OBJ record has too plus the three quality counts for
    // edges, normals and degenerate triangles.
    EXPECT_EQ(to_json(*binary.meta).size(), 11u);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RendererTest, RealPolyrenderGivesTheObjRecord) {
    use_real_renderers();
    const RenderResult result =
        _native_parse_and_render_obj(real_file("hex_nut.obj"), path("nut.png"), 128);
    ASSERT_TRUE(result.meta);
    EXPECT_TRUE(result.thumb_ok);
    EXPECT_EQ(png_size(path("nut.png")), std::make_pair(128u, 128u));
    EXPECT_GT(result.meta->triangle_count, 0);
    EXPECT_FALSE(result.meta->is_binary);
    EXPECT_FALSE(result.meta->quality);
    // The ordered JSON type keeps the order of insertion, so this pins both which keys an OBJ
    // record has and their sequence. The three quality counts of the STL record are absent.
    const json record = to_json(*result.meta);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("triangle_count", "vertex_count", "is_binary", "bbox", "center",
                                  "mins", "maxs", "voxel_grid"));
}

TEST_F(RendererTest, RealRenderersTakePathsTheyCouldNotReadUnstaged) {
    use_real_renderers();
    // Holds valid umlauts, a byte that is not UTF-8 and a tab at once; the output folder below has
    // a line break. Both sides of the run therefore have to be staged.
    const fs::path input = path("Ünïcode \xff\t-name.stl");
    fs::copy_file(real_file("pyramid.stl"), input);
    const fs::path output = path("thumbs\nfolder/out.png");
    const RenderResult result = _native_parse_and_render(input, output);
    EXPECT_TRUE(result.meta && result.thumb_ok);
    EXPECT_EQ(png_size(output), std::make_pair(256u, 256u));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, RealPolyrenderOnAMissingFileLogsItsExitAndStderr) {
    use_real_renderers();
    LogCapture log;
    // Unlike a missing STL, which is turned away before a start, a missing OBJ reaches the
    // program, and its own exit status and stderr are logged. The first line shows the file name
    // without its folder.
    const RenderResult result = _native_parse_and_render_obj(path("missing.obj"), path("x.png"));
    EXPECT_FALSE(result.meta);
    EXPECT_FALSE(result.thumb_ok);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "  │ ⚠ polyrender exit=2: missing.obj");
    EXPECT_THAT(log.lines()[1], StartsWith("  │   stderr: ERROR: Cannot parse "));
}

TEST_F(RendererTest, StlFilesUnder134BytesAndMissingFilesStartNoRenderer) {
    fake("trirender", std::string(kRecordRun) + "; printf P > \"$2\"; echo '{}'");
    LogCapture log;
    // A binary STL with one triangle takes 80 + 4 + 50 = 134 bytes, so 133 cannot hold a model and
    // 134 is the first size that is handed on. The content is not examined here.
    write_file(path("133.stl"), std::string(133, 'x'));
    write_file(path("134.stl"), std::string(134, 'x'));
    EXPECT_FALSE(_native_parse_and_render(path("133.stl"), path("a.png")).thumb_ok);
    EXPECT_FALSE(_native_parse_and_render(path("absent.stl"), path("a.png")).thumb_ok);
    EXPECT_FALSE(fs::exists(path("runs")));
    EXPECT_TRUE(_native_parse_and_render(path("134.stl"), path("a.png")).thumb_ok);
    // Exactly one line: neither the short file nor the absent one has started the script, and the
    // accepted one did so once.
    EXPECT_EQ(read_file(path("runs")), "run\n");
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RendererTest, NoRendererFoundGivesAnEmptyResultSilently) {
    LogCapture log;
    write_file(path("m.stl"), std::string(200, 'x'));
    const RenderResult stl = _native_parse_and_render(path("m.stl"), path("out/a.png"));
    const RenderResult obj = _native_parse_and_render_obj(path("m.obj"), path("out/a.png"));
    EXPECT_FALSE(stl.meta || stl.thumb_ok || obj.meta || obj.thumb_ok);
    // The missing program is noticed before the output is staged, so not even the target's folder
    // is created.
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

// What a single-file renderer does, and what the run must make of it. The
// output path holds a good thumbnail before every run.
struct SingleCase {
    const char* name;
    const char* script;
    // Whether a record comes back; it is independent of thumb_ok, since a run may deliver only one
    // of the two.
    bool meta;
    bool thumb_ok;
    const char* thumbnail;  // the file at the output path afterwards
    // The complete list of lines in order, so an empty list means that the run must stay silent.
    std::vector<std::string> log;
};

// Writes is_binary as the number 1, not as true, which the record has to accept.
const char* const kJson = "echo '{\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":1}'";

// Three groups. With exit 0 and unreadable output the picture still counts and the record is
// missing. With a failing exit or a signal nothing counts, even if valid JSON was printed. Output
// that parses but cannot be turned into a record ends in an exception: the picture was already
// committed, so the file is NEW, yet the result is empty and thumb_ok is false.
const std::vector<SingleCase> kStlCases = {
    {"ok", "echo '{\"triangle_count\":12}'; printf NEW > \"$2\"", true, true, "NEW", {}},
    {"json without png", kJson, true, false, "GOOD", {}},
    {"empty png", "echo '{}'; : > \"$2\"", true, false, "GOOD", {}},
    {"png without json",
     "printf NEW > \"$2\"",
     false,
     true,
     "NEW",
     {"  │ ⚠ Renderer: Thumb OK aber kein Meta für model.stl"}},
    {"garbage output",
     "echo 'not json'; printf NEW > \"$2\"",
     false,
     true,
     "NEW",
     {"  │ ⚠ Renderer JSON-Fehler: not json",
      "  │ ⚠ Renderer: Thumb OK aber kein Meta für model.stl"}},
    {"text after the object",
     "echo '{} {}'; printf NEW > \"$2\"",
     false,
     true,
     "NEW",
     {"  │ ⚠ Renderer JSON-Fehler: {} {}",
      "  │ ⚠ Renderer: Thumb OK aber kein Meta für model.stl"}},
    {"partial png then failure",
     "echo '{}'; printf PARTIAL > \"$2\"; echo 'ERROR: Cannot write PNG: x' >&2; exit 2",
     false,
     false,
     "GOOD",
     {"  │ ⚠ Renderer exit=2: model.stl", "  │   stderr: ERROR: Cannot write PNG: x"}},
    {"crash",
     "printf PARTIAL > \"$2\"; kill -SEGV $$",
     false,
     false,
     "GOOD",
     {"  │ ⚠ Renderer exit=-11: model.stl"}},
    {"json array",
     "echo '[1,2]'; printf NEW > \"$2\"",
     false,
     false,
     "NEW",
     {"  │ ⚠ Renderer Exception: MappingError: renderer output is not a JSON object"}},
    {"voxel grid not an integer",
     "echo '{\"voxel_grid\":\"x\"}'; printf NEW > \"$2\"",
     false,
     false,
     "NEW",
     {"  │ ⚠ Renderer Exception: MappingError: voxel_grid is not an integer: \"x\""}},
};

TEST_F(RendererTest, SingleFileRunOutcomes) {
    write_file(path("model.stl"), std::string(200, 'x'));
    for (const SingleCase& c : kStlCases) {
        fake("trirender", c.script);
        // Puts the old thumbnail back, as the case before may have replaced it.
        write_file(path("thumb.png"), "GOOD");
        // A capture per case, so that each list of lines is compared on its own.
        LogCapture log;
        const RenderResult result = _native_parse_and_render(path("model.stl"), path("thumb.png"));
        EXPECT_EQ(result.meta.has_value(), c.meta) << c.name;
        EXPECT_EQ(result.thumb_ok, c.thumb_ok) << c.name;
        EXPECT_EQ(read_file(path("thumb.png")), c.thumbnail) << c.name;
        EXPECT_EQ(log.lines(), c.log) << c.name;
        EXPECT_THAT(staging_leftovers(), IsEmpty()) << c.name;
    }
}

TEST_F(RendererTest, ObjRunSaysPolyrenderAndNeverLogsAMissingRecord) {
    write_file(path("model.obj"), "v 0 0 0");
    // A picture was written and still does not count, because the exit status is not 0.
    fake("polyrender", "printf NEW > \"$2\"; echo 'oops' >&2; exit 3");
    LogCapture log;
    EXPECT_FALSE(_native_parse_and_render_obj(path("model.obj"), path("t.png")).thumb_ok);
    EXPECT_THAT(log.lines(),
                ElementsAre("  │ ⚠ polyrender exit=3: model.obj", "  │   stderr: oops"));
    fake("polyrender", "printf NEW > \"$2\"");
    const RenderResult silent = _native_parse_and_render_obj(path("model.obj"), path("t.png"));
    EXPECT_FALSE(silent.meta);
    EXPECT_TRUE(silent.thumb_ok);
    // Still the two lines of the first run: a picture without a record, which an STL run reports,
    // passes silently for an OBJ.
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(RendererTest, SingleFileRunTimesOutAndLeavesNothingBehind) {
    write_file(path("model.obj"), "v 0 0 0");
    fake("polyrender", kHang);
    LogCapture log;
    const fs::path input = path("Modell\t.obj");  // staged, so a temporary link exists
    fs::copy_file(path("model.obj"), input);
    // The time-out has to undo both staged names, the input link and the output file. The log line
    // then shows the caller's file name with its tab and not the temporary one.
    const RenderResult result =
        _native_parse_and_render_obj(input, path("t.png"), 256, 500000, 0.5);
    EXPECT_FALSE(result.meta || result.thumb_ok);
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ polyrender TIMEOUT (0.5s): Modell\t.obj"));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(RendererTest, SingleFileRunPassesItsArgumentsAndCutsStderr) {
    write_file(path("model.stl"), std::string(200, 'x'));
    // Pads a zero to 250 digits and turns them into the letter e, giving 250 characters on stderr.
    // The log must keep the first 200 of them.
    fake("trirender", "echo \"$@\" > \"$FAKE_DIR/args\"; printf '%0250d' 0 | tr 0 e >&2; exit 1");
    LogCapture log;
    _native_parse_and_render(path("model.stl"), path("t.png"), 4000, 7);
    // The input name is usable and goes through unchanged, whereas the output is always the staged
    // one. Size and triangle limit arrive as given, 4000 and 7.
    EXPECT_THAT(read_file(path("args")),
                testing::MatchesRegex(".*/model\\.stl /.*/brml_out_[0-9a-f]+\\.png 4000 --info "
                                      "--max-tris 7\n"));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "  │   stderr: " + std::string(200, 'e'));
}

// The record built from the renderer's JSON object, table of objects.
TEST_F(RendererTest, MeshRecordsTakeTheirKeysWithDefaults) {
    struct Case {
        std::string info;
        std::string stl;  // to_json of the STL record
        std::string obj;  // to_json of the OBJ record
    };
    // Missing keys give zeros, and unknown ones such as extra are dropped. For an STL is_binary
    // defaults to true and accepts 0 or 1; an OBJ record says false whatever the program sends.
    // The voxel grid is read as unsigned and stored as signed, so 18446744073709551615 becomes -1.
    const std::vector<Case> cases = {
        {"{}",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":true,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"non_manifold_edges":0,"flipped_normals":0,"degenerate_tris":0,"voxel_grid":0})",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":false,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"voxel_grid":0})"},
        {R"({"triangle_count":3,"vertex_count":5,"is_binary":0,"bbox":[1.5,2.0,3.0],"center":[0.75,1.0,1.5],"mins":[0.0,0.0,0.0],"maxs":[1.5,2.0,3.0],"non_manifold_edges":4,"flipped_normals":5,"degenerate_tris":6,"voxel_grid":18446744073709551615,"extra":1})",
         R"({"triangle_count":3,"vertex_count":5,"is_binary":false,"bbox":[1.5,2.0,3.0],"center":[0.75,1.0,1.5],"mins":[0.0,0.0,0.0],"maxs":[1.5,2.0,3.0],"non_manifold_edges":4,"flipped_normals":5,"degenerate_tris":6,"voxel_grid":-1})",
         R"({"triangle_count":3,"vertex_count":5,"is_binary":false,"bbox":[1.5,2.0,3.0],"center":[0.75,1.0,1.5],"mins":[0.0,0.0,0.0],"maxs":[1.5,2.0,3.0],"voxel_grid":-1})"},
        {R"({"is_binary":1,"voxel_grid":9223372036854775808})",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":true,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"non_manifold_edges":0,"flipped_normals":0,"degenerate_tris":0,"voxel_grid":-9223372036854775808})",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":false,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"voxel_grid":-9223372036854775808})"},
    };
    write_file(path("model.stl"), std::string(200, 'x'));
    // Takes the JSON from the environment, which spares quoting it for the shell and lets one
    // script serve all cases.
    const char* script = "printf '%s\\n' \"$FAKE_JSON\"; printf P > \"$2\"";
    fake("trirender", script);
    fake("polyrender", script);
    for (const Case& c : cases) {
        ::setenv("FAKE_JSON", c.info.c_str(), 1);
        const RenderResult stl = _native_parse_and_render(path("model.stl"), path("t.png"));
        // The OBJ run gets the same file; the fake never reads it, so only the way the record is
        // built differs.
        const RenderResult obj = _native_parse_and_render_obj(path("model.stl"), path("t.png"));
        ASSERT_TRUE(stl.meta && obj.meta) << c.info;
        EXPECT_EQ(to_json(*stl.meta).dump(), c.stl);
        EXPECT_EQ(to_json(*obj.meta).dump(), c.obj);
    }
}

// ---------------------------------------------------------------- 3MF run

const std::vector<std::string> kChunks = {"<model><resources/></model>", "<model>ü</model>"};

TEST_F(RendererTest, ThreemfRunWithoutAnyProgramDoesNothing) {
    LogCapture log;
    // With neither lumrender nor trirender there is nothing to fall back on. The run returns an
    // empty result before it creates the output folder, and it logs nothing.
    const RenderResult result = _native_render_3mf(kChunks, path("out/t.png"));
    EXPECT_FALSE(result.meta || result.thumb_ok);
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RendererTest, ThreemfRunWithOnlyRealTrirenderFailsOnItsCommandLine) {
    // Only trirender is present, so discovery returns it for 3MF as well. The run does not ask for
    // 3MF support first; it starts the program, and the failure shows up as one log line.
    fs::create_symlink(fs::path(BRIMLOW_APP_DIR) / "trirender", programs() / "trirender");
    LogCapture log;
    const RenderResult result = _native_render_3mf(kChunks, path("t.png"));
    EXPECT_FALSE(result.meta || result.thumb_ok);
    EXPECT_THAT(log.lines(),
                ElementsAre("  │ Renderer --render-3mf exit=2: ERROR: Cannot parse --render-3mf"));
}

TEST_F(RendererTest, ThreemfRunHandsTheModelOnStdinAndMovesObjectPictures) {
    // Keeps the input and the number of arguments, and writes object pictures only if the sixth
    // argument asks for them. The seventh is then the prefix, to which the script adds number and
    // ending.
    fake("lumrender",
         "cat > \"$FAKE_DIR/stdin\"; echo $# > \"$FAKE_DIR/argc\"; printf T > \"$2\"\n"
         "if [ \"$6\" = --per-object ]; then printf A > \"${7}0.png\"; printf B > \"${7}1.png\"; "
         "fi\n"
         "echo '{\"object_count\":2}'");
    // An empty prefix means that no object pictures are wanted, and the two arguments for them are
    // left out: 5 here against 7 below.
    const RenderResult plain = _native_render_3mf(kChunks, path("plain.png"), 256, 500000, "");
    EXPECT_TRUE(plain.thumb_ok);
    EXPECT_EQ(read_file(path("argc")), "5\n");  // six words with the program
    // The documents follow each other with no separator and no length, and the umlaut in the
    // second one arrives byte for byte.
    EXPECT_EQ(read_file(path("stdin")), kChunks[0] + kChunks[1]);

    const RenderResult pictures =
        _native_render_3mf(kChunks, path("thumbs/t.png"), 256, 500000, path("thumbs/m_h_obj"));
    EXPECT_TRUE(pictures.thumb_ok);
    EXPECT_EQ(read_file(path("argc")), "7\n");
    EXPECT_EQ(read_file(path("thumbs/m_h_obj0.png")), "A");
    EXPECT_EQ(read_file(path("thumbs/m_h_obj1.png")), "B");
    ASSERT_TRUE(pictures.meta);
    EXPECT_EQ(pictures.meta->object_count, 2);
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, ThreemfRunSendsTheParsedModelDocuments) {
    // The parser's second argument is set so that the model documents are returned as well; the
    // ASSERT makes sure there is something to send.
    const auto model =
        scanner::threemf::_parse_3mf_metadata_only(real_file("torus_and_nut.3mf"), true);
    ASSERT_THAT(model.xml_chunks, testing::Not(IsEmpty()));
    fake("lumrender", "cat > \"$FAKE_DIR/stdin\"; printf T > \"$2\"");
    EXPECT_TRUE(_native_render_3mf(model.xml_chunks, path("t.png")).thumb_ok);
    std::string joined;
    for (const auto& chunk : model.xml_chunks) joined += chunk;
    EXPECT_EQ(read_file(path("stdin")), joined);
    // Guards against a vacuous match: the text that was sent must really contain mesh data.
    EXPECT_THAT(joined, HasSubstr("<vertex "));
}

TEST_F(RendererTest, RealLumrenderDrawsTheRealArchiveWithObjectPictures) {
    use_real_renderers();
    const auto model =
        scanner::threemf::_parse_3mf_metadata_only(real_file("torus_and_nut.3mf"), true);
    // Asks for object pictures with the prefix t_obj, so a single object must give t_obj0.png and
    // no t_obj1.png.
    const RenderResult result = _native_render_3mf(model.xml_chunks, path("thumbs/t.png"), 128,
                                                   500000, path("thumbs/t_obj"));
    ASSERT_TRUE(result.thumb_ok);
    ASSERT_TRUE(result.meta);
    // The archive holds one build item: the 620-triangle nut.
    EXPECT_EQ(result.meta->object_count, 1);
    EXPECT_EQ(result.meta->triangle_count, 620);
    EXPECT_EQ(result.meta->objects.size(), 1u);
    // The first byte of a PNG is 0x89, so the letters are read from index 1.
    EXPECT_EQ(read_file(path("thumbs/t.png")).substr(1, 3), "PNG");
    EXPECT_EQ(read_file(path("thumbs/t_obj0.png")).substr(1, 3), "PNG");
    EXPECT_FALSE(fs::exists(path("thumbs/t_obj1.png")));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

#if !defined(__SANITIZE_ADDRESS__)  // sanitized renderers need terabytes of address space

TEST_F(RendererTest, EveryRunGetsTheConfiguredAddressSpaceLimit) {
    test_support::TempDataDir data;
    LogCapture log;  // the failed runs' lines
    for (const char* program : {"trirender", "polyrender", "lumrender"}) {
        // Drains its input, appends its address-space limit to a shared file and fails. The limit
        // is thus measured inside the child, where it has to hold, and not read back from the
        // driver.
        fake(program, "cat > /dev/null; ulimit -v >> \"$FAKE_DIR/limits\"; exit 1");
    }
    // 200 bytes are above the smallest size for an STL; a shorter file would start no program and
    // leave a line missing.
    write_file(path("m.stl"), std::string(200, 'x'));
    write_file(path("m.obj"), "v 0 0 0\n");
    // The setting is in MiB and ulimit prints KiB: 512 * 1024 = 524288, and the default of 4096
    // MiB gives 4194304. Zero means no limit, and a string instead of a number is treated like a
    // missing setting.
    const struct {
        const char* config;
        const char* limit_kib;
    } cases[] = {
        {"{}", "4194304"},
        {R"({"renderer_memory_limit_mb": 512})", "524288"},
        {R"({"renderer_memory_limit_mb": 0})", "unlimited"},
        {R"({"renderer_memory_limit_mb": "512"})", "4194304"},
    };
    for (const auto& c : cases) {
        data.write_config(c.config);
        core::config::reload_config();
        // The scripts append, so the lines of the case before have to go.
        fs::remove(path("limits"));
        _native_parse_and_render(path("m.stl"), path("o.png"));
        _native_parse_and_render_obj(path("m.obj"), path("o.png"));
        _native_render_3mf(kChunks, path("o.png"));
        _native_batch_render_stl({{path("m.stl"), path("o.png")}});
        _native_render_triangles(kTetrahedron, path("o.png"));
        std::string expected;
        // One line for each of the five render functions above. A function that bypassed the
        // limit, or started no child, would break the comparison.
        for (int run = 0; run < 5; ++run) expected += std::string(c.limit_kib) + "\n";
        EXPECT_EQ(read_file(path("limits")), expected) << c.config;
    }
}

// A model of 400,000 triangles in 24 MB of XML: lumrender needs about 96 MiB.
std::string hungry_model() {
    const int vertices = 200000;
    std::string xml = "<model><resources><object id=\"1\"><mesh><vertices>";
    // Spreads the points over a grid of 100 by 100 by 20: for i = 12345, x is 45, y is 123 % 100 =
    // 23 and z is 1.
    for (int i = 0; i < vertices; ++i) {
        xml += "<vertex x=\"" + std::to_string(i % 100) + "\" y=\"" +
               std::to_string(i / 100 % 100) + "\" z=\"" + std::to_string(i / 10000) + "\"/>";
    }
    xml += "</vertices><triangles>";
    // Runs to 399,998 triangles, each from three consecutive vertices. The modulo wraps the
    // indices around, so i = 199999 gives 199999, 0 and 1, and no index leaves the list.
    for (int i = 0; i < 2 * vertices - 2; ++i) {
        xml += "<triangle v1=\"" + std::to_string(i % vertices) + "\" v2=\"" +
               std::to_string((i + 1) % vertices) + "\" v3=\"" +
               std::to_string((i + 2) % vertices) + "\"/>";
    }
    return xml +
           "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
}

TEST_F(RendererTest, ARenderBeyondItsMemoryLimitFailsAloneWithAMessage) {
    test_support::TempDataDir data;
    use_real_renderers();
    const std::vector<std::string> model = {hungry_model()};
    LogCapture log;
    // 64 MiB is less than this model needs. The renderer must then end with its own message and
    // status, and the test process, which is not under that limit, goes on.
    data.write_config(R"({"renderer_memory_limit_mb": 64})");
    core::config::reload_config();
    EXPECT_FALSE(_native_render_3mf(model, path("small.png")).thumb_ok);
    EXPECT_THAT(log.lines(), ElementsAre("  │ Renderer --render-3mf exit=2: ERROR: Out of memory "
                                         "reading model data"));
    data.write_config("{}");
    core::config::reload_config();
    // The same model succeeds under the default limit, which shows that the failure came from the
    // setting and not from the XML.
    EXPECT_TRUE(_native_render_3mf(model, path("default.png")).thumb_ok);
}

#endif

TEST_F(RendererTest, ThreemfRunOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        // No value means that the result must carry no record at all.
        std::optional<std::string> record;  // to_json of the record
        bool thumb_ok;
        const char* thumbnail;
        // What the picture of object 0 holds afterwards; it starts as OLD and may change only
        // together with a successful run.
        const char* picture;
        std::vector<std::string> log;
    };
    // A 3MF record has defaults of its own: is_binary is the number 1, and mins and maxs are null
    // instead of zeros.
    const std::string empty =
        R"({"file_type":"3mf","is_binary":1,"triangle_count":0,"vertex_count":0,"object_count":0,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":null,"maxs":null,"objects":[],"voxel_grid":0})";
    // Relies on the prefix being the seventh argument, which holds here because the loop passes
    // one in every case.
    const std::string pictures = "printf NEW > \"$2\"; printf PIC > \"${7}0.png\"; ";
    const std::string stderr250 = "printf '%0250d' 0 | tr 0 w >&2; ";
    // The box and centre are rounded to three decimals, 10.12345 to 10.123, while maxs keeps all
    // its digits. A box that is no array costs the record but not the picture; a JSON array ends
    // in an exception after the commit, so the file is NEW and thumb_ok false. Stderr is logged
    // even on success, cut to 200 characters.
    const std::vector<Case> cases = {
        {"empty object", "printf NEW > \"$2\"; echo '{}'", empty, true, "NEW", "OLD", {}},
        {"full object",
         "printf NEW > \"$2\"; echo '{\"triangle_count\":8,\"vertex_count\":6,\"object_count\":1,"
         "\"bbox\":[10.12345,20.5,3.25],\"center\":[1.0005,2,3],\"mins\":[0,0,0],\"maxs\":[10."
         "12345,"
         "20.5,3.25],\"objects\":[{\"name\":\"A\",\"tri_start\":0,\"tri_end\":8}],\"voxel_grid\":"
         "18446744073709551615,\"other\":1}'",
         R"({"file_type":"3mf","is_binary":1,"triangle_count":8,"vertex_count":6,"object_count":1,"bbox":[10.123,20.5,3.25],"center":[1.0,2.0,3.0],"mins":[0.0,0.0,0.0],"maxs":[10.12345,20.5,3.25],"objects":[{"name":"A","tri_start":0,"tri_end":8}],"voxel_grid":-1})",
         true,
         "NEW",
         "OLD",
         {}},
        {"empty output", "printf NEW > \"$2\"", std::nullopt, true, "NEW", "OLD", {}},
        {"not json",
         "printf NEW > \"$2\"; echo 'garbage'",
         std::nullopt,
         true,
         "NEW",
         "OLD",
         {"  │ Renderer JSON error: "}},
        {"bbox not an array",
         "printf NEW > \"$2\"; echo '{\"bbox\":5}'",
         std::nullopt,
         true,
         "NEW",
         "OLD",
         {"  │ Renderer JSON error: bbox is not an array of three numbers: 5: {\"bbox\":5}"}},
        {"json array",
         "printf NEW > \"$2\"; echo '[]'",
         std::nullopt,
         false,
         "NEW",
         "OLD",
         {"  │ Renderer --render-3mf Exception: MappingError: renderer output is not a JSON "
          "object"}},
        {"warnings",
         pictures + stderr250 + "echo '{}'",
         empty,
         true,
         "NEW",
         "PIC",
         {"  │ Renderer: " + std::string(200, 'w')}},
        {"partial files then failure",
         pictures + "echo '{}'; echo ' bad model ' >&2; exit 1",
         std::nullopt,
         false,
         "GOOD",
         "OLD",
         {"  │ Renderer --render-3mf exit=1: bad model"}},
        {"crash",
         pictures + "kill -SEGV $$",
         std::nullopt,
         false,
         "GOOD",
         "OLD",
         {"  │ Renderer --render-3mf exit=-11: "}},
        {"hang",
         kHang,
         std::nullopt,
         false,
         "GOOD",
         "OLD",
         {"  │ Renderer --render-3mf TIMEOUT (0.5s)"}},
    };
    for (const Case& c : cases) {
        fake("lumrender", c.script);
        write_file(path("t.png"), "GOOD");
        // Both files are reset, since a successful case replaces the thumbnail and may replace the
        // object picture.
        write_file(path("t_obj0.png"), "OLD");
        LogCapture log;
        const RenderResult result =
            _native_render_3mf(kChunks, path("t.png"), 256, 500000, path("t_obj"), 0.5);
        if (c.record) {
            ASSERT_TRUE(result.meta) << c.name;
            EXPECT_EQ(to_json(*result.meta).dump(), *c.record) << c.name;
        } else {
            EXPECT_FALSE(result.meta) << c.name;
        }
        EXPECT_EQ(result.thumb_ok, c.thumb_ok) << c.name;
        EXPECT_EQ(read_file(path("t.png")), c.thumbnail) << c.name;
        EXPECT_EQ(read_file(path("t_obj0.png")), c.picture) << c.name;
        // The sizes must agree before the loop below uses one index for both lists.
        ASSERT_EQ(log.lines().size(), c.log.size()) << c.name;
        for (std::size_t i = 0; i < c.log.size(); ++i) {
            // Compares only the beginning, as some messages end in text of the JSON library or of
            // the program.
            EXPECT_THAT(log.lines()[i], StartsWith(c.log[i])) << c.name;
        }
        EXPECT_THAT(staging_leftovers(), IsEmpty()) << c.name;
    }
}

// ---------------------------------------------------------------- batch run

TEST_F(RendererTest, BatchRunWithRealTrirender) {
    use_real_renderers();
    LogCapture log;
    write_file(path("small.stl"), std::string(133, 'x'));
    // The tab would split a job line in the wrong place, and a quote or backslash would need
    // escaping in the JSON reply. The result must still be found under this very name.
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
    // Each of the five inputs has an entry, including the two that were never sent to the
    // renderer, so callers can use at() for any input they passed.
    ASSERT_EQ(results.size(), 5u);
    // The same file through the single run serves as the reference for the batch record.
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
    // The file that is too short and the missing one get an empty result and no output, and they
    // neither stop the others nor leave a log line.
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
    // This lookup finds no program and caches that, which is why a reset follows once the script
    // is there.
    const auto none = _native_batch_render_stl({{path("a.stl"), path("a.png")}});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none.at(path("a.stl").string()).meta);
    fake("trirender", kRecordRun);
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_THAT(_native_batch_render_stl({}), IsEmpty());
    write_file(path("small.stl"), std::string(100, 'x'));
    // The only item is below the smallest STL size, so it gets its empty entry and no program is
    // started for an empty job list.
    EXPECT_EQ(_native_batch_render_stl({{path("small.stl"), path("s.png")}}).size(), 1u);
    EXPECT_FALSE(fs::exists(path("runs")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

// A fake batch renderer: for job k (from 1) it runs the shell code given for
// it with $in and $out set; replies are written by that code.
std::string batch_script(const std::string& per_job) {
    // A job is one line with input, tab and output, and a blank line ends the list. The first
    // expansion cuts from the first tab on and the second cuts up to it, so "/a.stl", tab,
    // "/b.png" gives in=/a.stl and out=/b.png. Every job line is also kept in a file.
    return "k=0\n"
           "while IFS= read -r line; do\n"
           "  [ -z \"$line\" ] && break\n"
           "  k=$((k+1)); in=${line%%\t*}; out=${line#*\t}\n"
           "  echo \"$line\" >> \"$FAKE_DIR/jobs\"\n" +
           per_job +
           "\n"
           "done\n";
}

// Reports the job's number as its triangle count, so a test can see which job a result belongs to.
// The line ends in CR and LF, so the reader has to cope with the extra CR.
constexpr const char* kOkReply =
    "printf '{\"file\":\"%s\",\"status\":\"ok\",\"triangle_count\":%d}\\r\\n' \"$in\" $k";

class BatchTest : public RendererTest {
  protected:
    void SetUp() override {
        RendererTest::SetUp();
        for (int i = 1; i <= 3; ++i) {
            // 200 bytes get past the size check, so each input becomes a job unless a test says
            // otherwise.
            write_file(input(i), std::string(200, 'x'));
            write_file(output(i), "GOOD");
        }
    }
    fs::path input(int i) const { return path("in" + std::to_string(i) + ".stl"); }
    fs::path output(int i) const { return path("out" + std::to_string(i) + ".png"); }
    // Numbers start at 1 like the script's k, so for this list item i is job i.
    std::vector<BatchItem> items(int n) const {
        std::vector<BatchItem> list;
        for (int i = 1; i <= n; ++i) list.push_back({input(i), output(i)});
        return list;
    }
    std::int64_t triangles(const std::map<std::string, RenderResult>& results, int i) const {
        const RenderResult& result = results.at(input(i).string());
        // -1 stands for a missing record, which no reply of the fakes can produce. An input with
        // no entry at all makes at() throw instead.
        return result.meta ? result.meta->triangle_count : -1;
    }
};

TEST_F(BatchTest, RepliesWithCrLfBlankAndGarbageLinesAndDuplicates) {
    // Each job is answered with a blank line, a broken one and the real reply. Job 2 first sends a
    // reply with 99 triangles, which the one with its number has to replace.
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
    // Job 1 writes a picture but reports an error, so its record and picture are both dropped. Job
    // 2 reports success with an empty picture and keeps only the record. Job 3 delivers both.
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
    EXPECT_EQ(triangles(results, 2), 2);
    EXPECT_FALSE(results.at(input(2).string()).thumb_ok);
    EXPECT_TRUE(results.at(input(3).string()).thumb_ok);
    EXPECT_EQ(read_file(output(1)), "GOOD");
    EXPECT_EQ(read_file(output(2)), "GOOD");
    EXPECT_EQ(read_file(output(3)), "NEW");
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(BatchTest, ACrashAfterSomeRepliesKeepsTheirResults) {
    // The script answers job 1 and then kills itself, so jobs 2 and 3 are never read. The reply
    // that is already in the output must still be used.
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply +
                                   "\n[ $k = 1 ] && { echo 'segfault' >&2; kill -SEGV $$; }"));
    LogCapture log;
    const auto results = _native_batch_render_stl(items(3));
    EXPECT_EQ(triangles(results, 1), 1);
    EXPECT_FALSE(results.at(input(2).string()).meta);
    EXPECT_EQ(read_file(output(2)), "GOOD");
    const std::string first_job = input(1).string();
    // After the exit status the log tells how many of the jobs were answered, then the first key
    // that was expected and the list of keys that came, which shows whether names failed to match.
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ Batch exit=-11: segfault",
                                         "  │ ⚠ Batch: nur 1/3 JSON-Lines geparst",
                                         "  │   Erwarteter Key: " + first_job,
                                         "  │   Vorhandene Keys: ['" + first_job + "']"));
}

TEST_F(BatchTest, NoReplyAtAllLogsTheStdoutHead) {
    // A picture is written for both jobs, but without a readable reply none is committed. The log
    // quotes the output itself, one line per job, since there are no keys to compare.
    fake("trirender", batch_script("printf NEW > \"$out\"; echo 'not a reply'"));
    LogCapture log;
    const auto results = _native_batch_render_stl(items(2));
    EXPECT_FALSE(results.at(input(1).string()).meta || results.at(input(2).string()).meta);
    EXPECT_EQ(read_file(output(1)), "GOOD");
    EXPECT_THAT(
        log.lines(),
        ElementsAre("  │ ⚠ Batch: 0 JSON-Lines geparst! stdout=not a reply\nnot a reply\n"));
}

TEST_F(BatchTest, TimeOutGivesNoResultAndLeavesNothingBehind) {
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply +
                                   "\n[ $k = 2 ] && { " + kHang + "; }"));
    LogCapture log;
    // The last two arguments replace the usual time allowances with small ones. Job 1 has been
    // answered before job 2 hangs, yet a time-out discards the whole batch, other than a crash,
    // which keeps earlier replies.
    const auto results = _native_batch_render_stl(items(3), 256, 500000, 0.25, 0.5);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(results.at(input(i).string()).meta);
        EXPECT_EQ(read_file(output(i)), "GOOD");
    }
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ Batch TIMEOUT (1s, 3 files)"));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(BatchTest, UnsafeAndOverlongPathsAreStagedAndAnsweredUnderTheCallersPath) {
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply));
    // Adds folders of 200 characters, each within the usual limit of 255 for one name, until the
    // path has at least 3900. It holds no forbidden character, so its length alone is the reason
    // for staging.
    std::string deep = path("").string();
    while (deep.size() < 3900) deep += "/" + std::string(200, 'd');
    const fs::path long_input = fs::path(deep) / "model.stl";
    const fs::path odd_input = path("tab\tin.stl");
    write_file(long_input, std::string(200, 'x'));
    write_file(odd_input, std::string(200, 'x'));
    const auto results = _native_batch_render_stl(
        {{long_input, path("long.png")}, {odd_input, path("odd\xff.png")}, {input(1), output(1)}});
    // The counts follow the order of the jobs: the long path is 1, the odd one 2 and the plain one
    // 3. All three are looked up by the caller's names, although the program saw temporary names
    // for the first two.
    EXPECT_EQ(triangles(results, 1), 3);
    EXPECT_EQ(results.at(long_input.string()).meta->triangle_count, 1);
    EXPECT_EQ(results.at(odd_input.string()).meta->triangle_count, 2);
    EXPECT_EQ(read_file(path("odd\xff.png")), "NEW");
    std::istringstream jobs(read_file(path("jobs")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(jobs, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::MatchesRegex("/.*/brml_in_[0-9a-f]+\\.stl\t/.*/brml_out_.*"));
    EXPECT_THAT(lines[1], testing::MatchesRegex("/.*/brml_in_[0-9a-f]+\\.stl\t/.*/brml_out_.*"));
    // The plain input goes out under its own name; only what needs staging is staged.
    EXPECT_THAT(lines[2], StartsWith(input(1).string() + "\t"));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(BatchTest, AnOutputFolderThatCannotBeMadeFailsOnlyItsItem) {
    fake("trirender", batch_script(std::string("printf NEW > \"$out\"; ") + kOkReply));
    // A regular file stands where the first output needs a folder, so creating it must fail.
    write_file(path("blocker"), "a file, not a folder");
    LogCapture log;
    const auto results =
        _native_batch_render_stl({{input(1), path("blocker/sub/x.png")}, {input(2), output(2)}});
    EXPECT_FALSE(results.at(input(1).string()).meta);
    // The second input is job number 1 for the script: the failed item was left out of the job
    // list and did not hold up the rest.
    EXPECT_EQ(triangles(results, 2), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], StartsWith("  │ ⚠ Batch Exception: FileSystemError: "));
}

}  // namespace
