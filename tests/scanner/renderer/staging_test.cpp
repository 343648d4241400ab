/*
 * Checks the staging layer that stands between arbitrary file names and renderer programs that
 * cannot take all of them. An unsuitable input gets a temporary name for as long as its
 * StagedInput lives. Outputs are written under temporary names and reach their target only through
 * commit(), so a failed run leaves an older thumbnail alone. Inner scopes in the tests end the
 * lifetime of these objects, because the cleanup happens in their destructors and can only be
 * checked afterwards.
 */
#include "scanner/renderer/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "scanner/renderer/renderer_fixture.h"

namespace {

using namespace scanner::renderer;
using namespace renderer_test;
using test_support::TempFolder;
using testing::IsEmpty;
using testing::StartsWith;

TEST(RendererSafePath, RejectsWhatWouldBreakTheRendererProtocol) {
    // Control characters, DEL included, are refused, as are an empty name and one that starts with
    // a dash. The byte 0xfc is ü in Latin-1 but cannot occur in UTF-8.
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
    const fs::path input = path("Würfel.stl");
    write_file(input, "solid");
    // Despite the function's name, a path need not be ASCII: the ü is valid UTF-8 and passes
    // without staging.
    const StagedInput staged = _ensure_ascii_input_path(input);
    EXPECT_EQ(staged.path(), input);
    EXPECT_FALSE(staged.is_temporary());
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, UnsafeInputIsLinkedUnderATemporaryNameAndRemovedAfterwards) {
    // One name has a control character, one a byte that is not UTF-8 together with an upper-case
    // extension, and one no extension at all.
    for (const std::string name : {"line\nfeed.stl", "latin1 \xfc.STL", "noext\t"}) {
        const fs::path input = path(name);
        write_file(input, "model bytes");
        fs::path temporary;
        {
            const StagedInput staged = _ensure_ascii_input_path(input);
            temporary = staged.path();
            EXPECT_TRUE(staged.is_temporary());
            EXPECT_EQ(temporary.parent_path(), platform::private_temp_dir());
            EXPECT_THAT(temporary.filename().string(), StartsWith("brml_in_"));
            // The extension is kept as it is, .STL in upper case and the empty one included.
            EXPECT_EQ(temporary.extension(), input.extension());
            EXPECT_TRUE(_is_renderer_safe_path(temporary.native()));
            EXPECT_EQ(read_file(temporary), "model bytes");
        }
        EXPECT_FALSE(fs::exists(temporary));
        // Removing the temporary name must leave the user's model untouched.
        EXPECT_EQ(read_file(input), "model bytes");
    }
}

TEST_F(RendererTest, UnreadableUnsafeInputLogsTheCopyLineAndPassesThePath) {
    LogCapture log;
    const fs::path missing = path("gone\n.stl");
    const StagedInput staged = _ensure_ascii_input_path(missing);
    // When staging fails, the caller gets the original path back and the renderer may fail on it.
    // It is not marked temporary, so the destructor has nothing to delete.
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
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"NEW", true}}) {
        // The target already holds GOOD in each round, so a refused commit shows as an unchanged
        // file.
        const fs::path target = path("thumbs/sub/model.png");
        write_file(target, "GOOD");
        {
            StagedOutput out(target);
            EXPECT_EQ(out.path().parent_path(), platform::private_temp_dir());
            EXPECT_THAT(out.path().filename().string(), StartsWith("brml_out_"));
            EXPECT_EQ(out.path().extension(), ".png");
            // nullptr creates no file and "" an empty one. commit() refuses both, but the empty
            // one also has to be cleaned up.
            if (c.written) write_file(out.path(), c.written);
            EXPECT_EQ(out.commit(), c.committed);
        }
        EXPECT_EQ(read_file(target), c.committed ? "NEW" : "GOOD");
        EXPECT_THAT(staging_leftovers(), IsEmpty());
    }
}

TEST_F(RendererTest, StagedOutputMakesTheTargetFolderAndDefaultsToPng) {
    const fs::path target = path("new/folder/thumb");
    // The target has no extension, so the staged name takes .png, while the target keeps its own
    // name.
    StagedOutput out(target);
    EXPECT_EQ(out.path().extension(), ".png");
    write_file(out.path(), "NEW");
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(read_file(target), "NEW");
}

TEST_F(RendererTest, StagingWorksAcrossFileSystems) {
    struct stat shm {
    }, temp{};
    // A link or rename fails only between different devices. With the same device number on both
    // sides, the fallback to copying would not be exercised.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(platform::private_temp_dir().c_str(), &temp) != 0 ||
        shm.st_dev == temp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    TempFolder other;  // under TMPDIR; the test moves it to /dev/shm below
    // Only the unique name is borrowed from the TempFolder; the folder on /dev/shm is a separate
    // one.
    const fs::path folder = fs::path("/dev/shm") / other.path().filename();
    fs::create_directories(folder);
    const fs::path input = folder / "line\nfeed.stl";
    write_file(input, "model bytes");
    {
        const StagedInput staged = _ensure_ascii_input_path(input);  // no link across devices
        EXPECT_TRUE(staged.is_temporary());
        EXPECT_EQ(read_file(staged.path()), "model bytes");
        StagedOutput out(folder / "thumb.png");
        write_file(out.path(), "NEW");
        EXPECT_TRUE(out.commit());  // no rename across devices
    }
    EXPECT_EQ(read_file(folder / "thumb.png"), "NEW");
    EXPECT_THAT(staging_leftovers(), IsEmpty());
    // This folder was made by hand, so the test deletes it itself. The checks above are EXPECTs,
    // which do not return early, so a failed one still gets here.
    fs::remove_all(folder);
}

TEST_F(RendererTest, StagedPrefixMovesTheNumberedPicturesOnCommit) {
    const fs::path prefix = path("thumbs/name_hash_obj");
    {
        // The staged prefix lies in a temporary folder of its own, and the program appends a
        // number and .png to it.
        StagedPrefix staged(prefix);
        EXPECT_THAT(staged.path().parent_path().filename().string(), StartsWith("brml_prefix_"));
        write_file(staged.path().string() + "0.png", "P0");
        write_file(staged.path().string() + "1.png", "P1");
        write_file(staged.path().string() + "2.png", "");  // incomplete: not moved
        write_file(staged.path().parent_path() / "other.png", "X");
        // The result counts the pictures moved: 0 and 1 go, the empty 2 stays, and other.png does
        // not begin with the prefix.
        EXPECT_EQ(staged.commit(), 2);
    }
    EXPECT_EQ(read_file(path("thumbs/name_hash_obj0.png")), "P0");
    EXPECT_EQ(read_file(path("thumbs/name_hash_obj1.png")), "P1");
    EXPECT_FALSE(fs::exists(path("thumbs/name_hash_obj2.png")));
    EXPECT_FALSE(fs::exists(path("thumbs/other.png")));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

}  // namespace
