/*
 * Checks where the program looks for the user's folders, where it is itself installed, how its
 * private temporary folder lives and dies, and which names the system accepts. The user folder
 * tests point HOME and XDG_CONFIG_HOME at a temporary home. The private folder is made once per
 * process and removed at exit, so its removal is watched from a child process, and leftovers of
 * ended processes are recognised by the process id in their name.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempFolder;
using test_support::write_file;

TEST(UserDirs, ReadsUserDirsFileWithHomeFallbacks) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // user-dirs.dirs, absent when none
        bool in_xdg_config_home;          // else in $HOME/.config
        const char* desktop;              // relative to HOME unless absolute
        const char* downloads;
        const char* documents;
    };
    // Lines end with or without a carriage return, and values may be bare or in either kind of
    // quotes. $HOMEWORK is not $HOME followed by a path, so that line is skipped and the valid one
    // before it stands. Some literals are split because a following c would be read as part of the
    // hex escape.
    const Case cases[] = {
        {"no file", std::nullopt, false, "Desktop", "Downloads", "Documents"},
        {"as xdg-user-dirs writes it",
         "# This file is written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/Eigene Dateien\"\n"
         "XDG_DOCUMENTS_DIR=\"/srv/dokumente\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\n",
         false, "Schreibtisch", "Downloads/Eigene Dateien", "/srv/dokumente"},
        {"in XDG_CONFIG_HOME, other spellings",
         "  XDG_DESKTOP_DIR=$HOME/Arbeitsfl\xc3\xa4"
         "che\r\n"
         "XDG_DOWNLOAD_DIR=\"${HOME}/dl/\"\n"
         "XDG_DOCUMENTS_DIR='/srv/with \"quotes\"'\n",
         true,
         "Arbeitsfl\xc3\xa4"
         "che",
         "dl", "/srv/with \"quotes\""},
        {"invalid entries fall back, the last valid one wins",
         "XDG_DESKTOP_DIR=\"relative/path\"\n"
         "#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/first\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/say \\\"hi\\\"\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n"
         "garbage line\n",
         false, "Desktop", "Downloads", "say \"hi\""},
        {"the home folder itself", "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n",
         false, "", "", "Documents"},
    };
    for (const auto& c : cases) {
        TempFolder home;
        const fs::path config = c.in_xdg_config_home ? home / "xdg-config" : home / ".config";
        fs::create_directories(config);
        if (c.file) write_file(config / "user-dirs.dirs", *c.file);
        const ScopedEnv home_env("HOME", home.path().string());
        const ScopedEnv config_env("XDG_CONFIG_HOME", c.in_xdg_config_home
                                                          ? std::optional(config.string())
                                                          : std::nullopt);
        const auto expected = [&](const char* dir) {
            // An empty entry stands for the home folder itself. Joining an empty path would add a
            // trailing slash, and the comparison would fail.
            if (*dir == '\0') return home.path();
            return fs::path(dir).is_absolute() ? fs::path(dir) : home.path() / dir;
        };
        EXPECT_EQ(platform::home_dir(), home.path()) << c.name;
        EXPECT_EQ(platform::desktop_dir(), expected(c.desktop)) << c.name;
        EXPECT_EQ(platform::downloads_dir(), expected(c.downloads)) << c.name;
        EXPECT_EQ(platform::documents_dir(), expected(c.documents)) << c.name;
    }
}

TEST(ProgramDir, IsTheFolderOfTheRunningProgram) {
    const fs::path program = platform::program_path();
    EXPECT_EQ(program, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(platform::program_dir(), program.parent_path());
    EXPECT_TRUE(fs::is_regular_file(platform::program_dir() / program.filename()));
}

TEST(PrivateTempDir, IsOneFolderOnlyThisUserCanEnter) {
    const fs::path& dir = platform::private_temp_dir();
    EXPECT_TRUE(fs::is_directory(dir));
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    // The same address means that later calls return the one stored path and do not make another
    // folder.
    EXPECT_EQ(&platform::private_temp_dir(), &dir);
}

TEST(PrivateTempDir, IsRemovedWhenTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs this body again in a new process; the name of the
    // report file reaches it through the environment.
    if (std::getenv("BRIMLOW_TEMP_DIR_REPORT") == nullptr) {
        const std::string name =
            ::testing::TempDir() + "brimlow-temp-dir-report-" + std::to_string(::getpid());
        ::setenv("BRIMLOW_TEMP_DIR_REPORT", name.c_str(), 1);
    }
    const fs::path report = std::getenv("BRIMLOW_TEMP_DIR_REPORT");
    // The child leaves through std::exit, which runs exit handlers and static destructors; _exit
    // would skip them and the folder would stay. A file is put inside first, so removing only an
    // empty folder is not enough.
    EXPECT_EXIT(
        {
            const fs::path& dir = platform::private_temp_dir();
            write_file(dir / "leftover", "a file inside");
            write_file(report, dir.string());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const fs::path made = read_file(report);
    fs::remove(report);
    ::unsetenv("BRIMLOW_TEMP_DIR_REPORT");
    // Without this check an empty report would pass the next line, since an empty path does not
    // exist either.
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(fs::exists(made));
}

TEST(FitsTheSystem, TakesNamesUpTo255AndPathsUpTo4095Bytes) {
    const std::string name255(255, 'n');
    // "/" and 255 bytes, 16 times: 4096 bytes; one byte less is the longest path.
    std::string longest;
    for (int i = 0; i < 16; ++i) longest += "/" + name255;
    // The limit of 255 holds for each name on the path, not just the last: the third case is only
    // 258 bytes long but fails on its first name of 256.
    const struct {
        std::string path;
        bool fits;
    } cases[] = {
        {"/tmp/" + name255, true}, {"/tmp/" + name255 + "x", false},
        {name255 + "x/a", false},  {longest.substr(0, 4095), true},
        {longest, false},          {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::fits_the_system(c.path), c.fits) << c.path.size();
    }
}

TEST(NameWithMark, CutsTheStemOnACharacterBoundarySoTheNameFits255Bytes) {
    const std::string euro = "\u20ac";       // 3 bytes
    const std::string smile = "\U0001F642";  // 4 bytes
    const std::string a245(245, 'a');
    const auto repeat = [](const std::string& text, int times) {
        std::string repeated;
        for (int i = 0; i < times; ++i) repeated += text;
        return repeated;
    };
    // The stem gets what the mark and extension leave of 255 bytes: 247 for \" (1)\" and \".stl\",
    // 246 for \" (10)\". A character that crosses this limit is dropped whole: after 246 bytes the
    // euro sign would end at 249, so the stem stops at 246. If the extension leaves no room, it is
    // joined to the stem and cut with it, and the mark comes last: 251 + 4 bytes.
    const struct {
        const char* label;
        std::string stem, mark, extension, expected;
    } cases[] = {
        {"short", "Benchy", " (1)", ".stl", "Benchy (1).stl"},
        {"exactly 255 bytes", std::string(247, 's'), " (1)", ".stl",
         std::string(247, 's') + " (1).stl"},
        {"255 bytes before the mark", std::string(251, 's'), " (1)", ".stl",
         std::string(247, 's') + " (1).stl"},
        {"two-digit mark", std::string(251, 's'), " (10)", ".stl",
         std::string(246, 's') + " (10).stl"},
        {"3-byte character at the cut", a245 + "a" + euro + "bb", " (1)", ".stl",
         a245 + "a (1).stl"},
        {"3-byte character right after the cut", a245 + "a" + euro + "bb", " (12)", ".3mf",
         a245 + "a (12).3mf"},
        {"4-byte character at the cut", a245 + smile + "bb", " (1)", ".stl", a245 + " (1).stl"},
        {"2-byte characters only", repeat("\u00fc", 125), " (1)", ".stl",
         repeat("\u00fc", 123) + " (1).stl"},
        {"no extension", std::string(255, 'n'), " (1)", "", std::string(251, 'n') + " (1)"},
        {"trash infix", std::string(251, 'm'), "_restored_1", ".stl",
         std::string(240, 'm') + "_restored_1.stl"},
        {"an extension that leaves no room", "a", " (1)", "." + std::string(253, 'x'),
         "a." + std::string(249, 'x') + " (1)"},
    };
    for (const auto& c : cases) {
        const std::string name = platform::name_with_mark(c.stem, c.mark, c.extension);
        EXPECT_EQ(name, c.expected) << c.label;
        EXPECT_LE(name.size(), platform::kMaxNameBytes) << c.label;
    }
}

// A process id no process has any more.
pid_t ended_process() {
    // The child leaves by _exit, so it does not run the exit handlers copied from the test
    // program. The parent must wait for it: until then the ended child keeps its process id as a
    // zombie and would still count as existing.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(PrivateTempDir, FoldersOfEndedProcessesAreRemovedOthersStay) {
    test_support::TempFolder base;
    const std::string ended = std::to_string(ended_process());
    // The parent is a process other than this one that is still running, so its folder must be
    // kept.
    const std::string running = std::to_string(::getppid());
    test_support::TempFolder elsewhere;
    write_file(elsewhere.path() / "keep", "not ours");
    fs::create_directories(base.path() / ("brimlow-" + ended + "-a1B2c3") / "upload-x.gcode");
    fs::create_directories(base.path() / ("brimlow-" + running + "-a1B2c3"));
    fs::create_directories(base.path() / "brimlow-reprints-1000");
    fs::create_directories(base.path() / "brimlow-a1B2c3");
    // The name matches an abandoned folder, but it is a link. Following it would delete the files
    // in elsewhere, so both the link and its target must survive.
    fs::create_symlink(elsewhere.path(), base.path() / ("brimlow-" + ended + "-link00"));
    write_file(base.path() / ("brimlow-" + ended + "-file00"), "a file, no folder");

    // Only one of the six entries qualifies: a real folder whose name carries the id of an ended
    // process. It is removed although it holds a subfolder. Names without an id in that place,
    // such as brimlow-reprints-1000, are left alone, and so is a plain file.
    EXPECT_EQ(platform::remove_abandoned_private_temp_dirs(base.path()), 1);
    EXPECT_FALSE(fs::exists(base.path() / ("brimlow-" + ended + "-a1B2c3")));
    for (const std::string& name :
         {"brimlow-" + running + "-a1B2c3", std::string("brimlow-reprints-1000"),
          std::string("brimlow-a1B2c3"), "brimlow-" + ended + "-file00"}) {
        EXPECT_TRUE(fs::exists(base.path() / name)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(base.path() / ("brimlow-" + ended + "-link00")));
    EXPECT_EQ(read_file(elsewhere.path() / "keep"), "not ours");
}

TEST(PrivateTempDir, ItsNameCarriesTheProcessId) {
    // The cleanup tested above relies on this form; without the id, a folder left by a crash could
    // not be told from one in use.
    EXPECT_TRUE(platform::private_temp_dir().filename().string().starts_with(
        "brimlow-" + std::to_string(::getpid()) + "-"));
}

}  // namespace
