/*
 * Checks how a slicer is found on a Linux machine: as a program file in known folders, as a
 * Flatpak or Snap package, or by a walk through the home folder. The first tests cover the
 * building blocks, the check for a runnable file and the lookup in PATH. The fixture then
 * redirects the search roots to a temporary folder and puts a folder for fake tools at the front
 * of PATH, so that each test decides by the files it creates which step of the search gives the
 * answer.
 */
#include "routes/slicers/home_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "routes/slicers/detection.h"
#include "routes/slicers/program_lookup.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::slicers::KnownSlicer;
using routes::slicers::SlicerFind;

fs::path program(const fs::path& path) { return test_support::write_script(path, "exit 0"); }

fs::path data_file(const fs::path& path) {
    test_support::write_file(path, "data");
    return path;
}

TEST(IsExecutableBinary, RefusesDataSuffixesAndNeedsTheExecuteRight) {
    test_support::TempFolder folder;
    struct Case {
        const char* name;
        bool executable;
        bool expected;
    };
    // The suffix check ignores case, as logo.PNG shows, and looks at the last suffix only:
    // notes.tar.txt is refused for .txt. A name such as .json is all stem and has no suffix, and
    // "slicer." has an empty one, so both pass.
    const std::vector<Case> cases = {
        {"PrusaSlicer.desktop", true, false},
        {"logo.PNG", true, false},
        {"OrcaSlicer.AppImage", true, true},
        {"OrcaSlicer-2.AppImage", false, false},
        {"bambu-studio", true, true},
        {".json", true, true},
        {"slicer.", true, true},
        {"tool.tar.gz", true, true},
        {"notes.tar.txt", true, false},
    };
    for (const Case& c : cases) {
        const fs::path path = folder.path() / c.name;
        if (c.executable) {
            program(path);
        } else {
            data_file(path);
        }
        EXPECT_EQ(routes::slicers::_is_executable_binary(path), c.expected) << c.name;
    }
    EXPECT_FALSE(routes::slicers::_is_executable_binary(folder.path() / "missing"));
}

TEST(Which, SearchesOnlyAbsoluteFoldersOfPath) {
    test_support::TempFolder folder;
    const fs::path bin = folder.path() / "bin";
    program(bin / "slicer");
    program(folder.path() / "here");
    fs::create_directories(bin / "a-folder");
    // The current folder belongs to the whole process. It is put back before the temporary folder
    // is removed, and the checks between are EXPECT, which do not leave the test early.
    const std::string old_dir = fs::current_path();
    fs::current_path(folder.path());
    {
        // The empty first entry and the dot both mean the current folder, where "here" lies;
        // neither may be searched. The slash at the end of the last entry must not be doubled in
        // the result.
        const test_support::ScopedEnv path("PATH", ":.:" + bin.string() + "/");
        EXPECT_EQ(routes::slicers::which("slicer"), (bin / "slicer").string());
        EXPECT_EQ(routes::slicers::which("here"), std::nullopt);
        // A folder usually carries execute rights too, so the rights alone do not make a program.
        EXPECT_EQ(routes::slicers::which("a-folder"), std::nullopt);
        // This path exists below the current folder, yet a name with a slash is not looked up.
        EXPECT_EQ(routes::slicers::which("bin/slicer"), std::nullopt);
    }
    fs::current_path(old_dir);
}

class HomeSearch : public testing::Test {
  protected:
    // The system folders stay in PATH because the fake tools call programs such as dirname and
    // sleep.
    HomeSearch() : _path("PATH", (_folder.path() / "tools").string() + ":/usr/bin:/bin") {
        fs::create_directories(home());
        fs::create_directories(usr_bin());
        fs::create_directories(_folder.path() / "tools");
        routes::slicers::set_search_roots(routes::slicers::SearchRoots{
            home(), {usr_bin()}, _folder.path() / "snap", _folder.path() / "root"});
    }
    ~HomeSearch() override { routes::slicers::set_search_roots(std::nullopt); }

    fs::path home() const { return _folder.path() / "home"; }
    fs::path usr_bin() const { return _folder.path() / "usr-bin"; }
    fs::path tool(const char* name) const { return _folder.path() / "tools" / name; }

    std::optional<SlicerFind> search(std::vector<std::string> names) const {
        const KnownSlicer slicer{"PrusaSlicer", "x", "", std::move(names), {}, std::nullopt};
        return routes::slicers::_search_linux_home(slicer, "{file}");
    }
    std::optional<std::string> found_path(std::vector<std::string> names) const {
        auto found = search(std::move(names));
        if (!found) return std::nullopt;
        // A slicer found as a plain file keeps the argument template unchanged; only packages put
        // a run command in front.
        EXPECT_EQ(found->args, "{file}");
        return found->path;
    }

    test_support::TempFolder _folder;
    test_support::ScopedEnv _path;
};

TEST_F(HomeSearch, NoNamesFindNothing) { EXPECT_EQ(search({}), std::nullopt); }

TEST_F(HomeSearch, ExactNamesInFolderOrderBeforePrefixes) {
    const std::vector<std::string> names = {"prusa-slicer", "PrusaSlicer.AppImage", "PrusaSlicer"};
    // The version in this name makes it a prefix match only, so it must lose to both exact names
    // below.
    program(home() / "Downloads" / "PrusaSlicer-2.7.1-x86_64.AppImage");
    const fs::path system = program(usr_bin() / "prusa-slicer");
    EXPECT_EQ(found_path(names), system.string());
    // The home folder comes before the system folder, and that order outweighs the order of names:
    // this is the second name in the list, and it still beats the first one in usr-bin.
    const fs::path in_home = program(home() / "PrusaSlicer.AppImage");
    EXPECT_EQ(found_path(names), in_home.string());
    fs::remove(in_home);
    fs::remove(system);
    EXPECT_EQ(found_path(names),
              (home() / "Downloads" / "PrusaSlicer-2.7.1-x86_64.AppImage").string());
}

TEST_F(HomeSearch, PassesOverDecoysAndNonPrograms) {
    // Three near misses: a launcher with execute rights but a refused suffix, a file with a
    // fitting name but no execute right, and a folder.
    data_file(home() / "Desktop" / "PrusaSlicer.desktop");
    ::chmod((home() / "Desktop" / "PrusaSlicer.desktop").c_str(), 0755);
    data_file(home() / "bin" / "PrusaSlicer-beta");
    fs::create_directories(home() / "Apps" / "PrusaSlicer-folder");
    EXPECT_EQ(found_path({"PrusaSlicer"}), std::nullopt);
}

TEST_F(HomeSearch, FlatpakPackagesAreStartedThroughFlatpak) {
    // The script notes each question and succeeds only when the third argument, the package id, is
    // the one for PrusaSlicer.
    test_support::write_script(tool("flatpak"),
                               "echo \"$@\" >> \"$(dirname \"$0\")/asked\"\n"
                               "[ \"$3\" = com.prusa3d.PrusaSlicer ]");
    const std::optional<SlicerFind> found = search({"unknown", "orca-slicer", "PrusaSlicer"});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, tool("flatpak").string());
    EXPECT_EQ(found->args, "run com.prusa3d.PrusaSlicer {file}");
    // Names are asked in list order until one succeeds. "unknown" leaves no line, so a name
    // without a package id costs no call.
    EXPECT_EQ(test_support::read_file(tool("asked")),
              "info --show-location io.github.softfever.OrcaSlicer\n"
              "info --show-location com.prusa3d.PrusaSlicer\n");
}

TEST_F(HomeSearch, SnapPackagesFollowAFailedFlatpakQuestion) {
    test_support::write_script(tool("flatpak"), "exit 1");
    program(tool("snap"));
    // The "current" entry stands for an installed package, whose name differs from both names
    // searched for.
    fs::create_directories(_folder.path() / "snap" / "cura-slicer" / "current");
    const std::optional<SlicerFind> found = search({"UltiMaker-Cura", "cura"});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, tool("snap").string());
    EXPECT_EQ(found->args, "run cura-slicer {file}");
}

TEST_F(HomeSearch, AFlatpakThatHangsEndsTheFlatpakStepAfterThreeSeconds) {
    // Left to finish, this script would exit with 0, which counts as an installed package. The
    // snap arguments below therefore show that the wait was cut short.
    test_support::write_script(tool("flatpak"), "sleep 5");
    program(tool("snap"));
    fs::create_directories(_folder.path() / "snap" / "prusa-slicer" / "current");
    const std::optional<SlicerFind> found = search({"prusa-slicer"});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->args, "run prusa-slicer {file}");
}

TEST_F(HomeSearch, TheHomeWalkCountsFourComponentsAndSkipsUnreadableFolders) {
    // Below home this file has five components, one too many; x/y/z/OrcaSlicer-2.1 has exactly
    // four.
    program(home() / "a" / "b" / "c" / "d" / "OrcaSlicer-deep");
    EXPECT_EQ(found_path({"OrcaSlicer"}), std::nullopt);
    const fs::path four = program(home() / "x" / "y" / "z" / "OrcaSlicer-2.1");
    EXPECT_EQ(found_path({"OrcaSlicer"}), four.string());
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::remove(four);
    const fs::path locked = home() / "locked";
    program(locked / "OrcaSlicer");
    const fs::path open = program(home() / "open" / "OrcaSlicer-1");
    fs::permissions(locked, fs::perms::none);
    // The result is kept and the rights are restored before the check, so the folder can be
    // removed even if the check fails.
    const auto found = found_path({"OrcaSlicer"});
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(found, open.string());
}

}  // namespace
