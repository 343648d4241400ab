/*
 * Checks three layers of the 3D-file counting: which file names count, how a folder's count is
 * added to its ancestors, and what a pre-scan of a whole home folder leaves behind. The first two
 * need no files on disk, while the DrivePrescan fixture builds a real tree. Results are read back
 * through cached_count, whose cache is shared by the whole process, so the exact sums rely on each
 * test using paths of its own.
 */
#include "routes/browse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using Json = nlohmann::ordered_json;

TEST(Is3dFileName, UsesTheLastExtensionLowerCased) {
    struct Case {
        const char* name;
        bool counts;
    };
    // Only the part after the last dot decides: plate.gcode.3mf counts and print.gcode does not. A
    // leading dot starts a name and not an extension, so .stl does not count.
    const Case cases[] = {
        {"model.STL", true},   {"plate.gcode.3mf", true}, {"part.step", true}, {"part.stp", true},
        {"design.f3d", true},  {"mesh.obj", true},        {".stl", false},     {"model.", false},
        {"readme.txt", false}, {"print.gcode", false},    {"stl", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routes::browse::is_3d_file_name(c.name), c.counts) << c.name;
}

TEST(UpdateParentCounts, AddsToEveryAncestorBelowTheRoot) {
    // Both calls share the ancestors /Alpha/Beta and /Alpha, which therefore reach 5 + 2 = 7. The
    // folder passed in gets no entry of its own.
    routes::browse::_update_parent_counts("/Alpha/Beta/Gamma", 5);
    routes::browse::_update_parent_counts("/Alpha/Beta/Delta", 2);
    EXPECT_EQ(routes::browse::cached_count("/Alpha/Beta"), 7);
    EXPECT_EQ(routes::browse::cached_count("/Alpha"), 7);
    EXPECT_EQ(routes::browse::cached_count("/Alpha/Beta/Gamma"), std::nullopt);
    EXPECT_EQ(routes::browse::cached_count("/"), std::nullopt);
    routes::browse::_update_parent_counts("a/b/c", 5);  // the parent a/b is too short
    EXPECT_EQ(routes::browse::cached_count("a/b"), std::nullopt);
}

// A home folder with Models (2 STL) and Models/Old (3), and folders that the
// walk must pass over.
class DrivePrescan : public testing::Test {
  protected:
    void SetUp() override {
        // Links in the temporary path are resolved, so that the cache is asked with the same
        // spelling the walk used.
        home = fs::weakly_canonical(_folder.path()) / "home";
        // Node_modules and node_modules stand side by side to show that skipped names match by
        // exact letter case.
        for (const char* dir :
             {"Models/Old", "Node_modules", "node_modules", ".git", "$Recycle.Bin",
              "OneDrive - Firma", "Documents/empty", "x.stl", "AppData/Local"}) {
            fs::create_directories(home / dir);
        }
        for (const char* file :
             {"Models/a.stl", "Models/plate.gcode.3mf", "Models/Old/1.STL", "Models/Old/2.obj",
              "Models/Old/3.step", "Models/readme.txt", "Models/.stl", "node_modules/n.stl",
              ".git/g.stl", "$Recycle.Bin/r.stl", "OneDrive - Firma/o.stl", "AppData/Local/l.stl",
              "Node_modules/counted.3mf"}) {
            write_file(home / file, "solid");
        }
        // A second way into Models, which the walk must not take.
        fs::create_directory_symlink(home / "Models", home / "link-to-models");
    }

    // Tells a folder that was passed over, which has no value, from one that was walked and found
    // empty, which has 0.
    std::optional<std::int64_t> count(const std::string& relative) {
        return routes::browse::cached_count((home / relative).string());
    }

    test_support::TempFolder _folder;
    fs::path home;
};

TEST_F(DrivePrescan, CountsEachTreeAndItsAncestors) {
    testing::internal::CaptureStdout();
    // The start time passed in is the base for the seconds at the end of the summary line.
    routes::browse::_drive_prescan_inner({home}, std::chrono::steady_clock::now());
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(console.starts_with("  Pre-Scan: 6 3D-Dateien in 3 Ordnern (")) << console;
    EXPECT_TRUE(console.ends_with("s)\n")) << console;

    EXPECT_EQ(count("Models"), 5);
    EXPECT_EQ(count("Models/Old"), 3);
    EXPECT_EQ(count("Node_modules"), 1);  // differs from a skipped name in letter case
    // Models contributes 5 and Node_modules 1.
    EXPECT_EQ(routes::browse::cached_count(home.string()), 6);
    EXPECT_EQ(routes::browse::cached_count(home.parent_path().string()), 6);
    EXPECT_EQ(count("Documents/empty"), 0);
    // The folder x.stl is walked like any other, and its name adds nothing to the count.
    EXPECT_EQ(count("x.stl"), 0);
    for (const char* skipped : {"node_modules", ".git", "$Recycle.Bin", "OneDrive - Firma",
                                "AppData", "link-to-models"}) {
        EXPECT_EQ(count(skipped), std::nullopt) << skipped;
    }
    Json status = routes::browse::prescan_status();
    // Home and the empty folders were walked too, but only the three folders with 3D files of
    // their own are counted.
    EXPECT_EQ(status["dirs"], 3);
    EXPECT_EQ(status["files"], 6);
    EXPECT_EQ(status["current"], "done");
}

TEST_F(DrivePrescan, RunsOnTheHomeFolderOneAtATime) {
    // The background run takes its root from HOME, so this must be set before the start.
    const test_support::ScopedEnv home_env("HOME", home.string());
    testing::internal::CaptureStdout();
    std::shared_future<void> first = routes::browse::start_drive_prescan();
    // Refused while the first runs; a new run once it has ended.
    std::shared_future<void> second = routes::browse::start_drive_prescan();
    // The first start must be accepted; whether the second is depends on how fast the first run
    // ends.
    ASSERT_TRUE(first.valid());
    first.get();
    if (second.valid()) second.get();
    // Ends the capture and drops the text, since the number of summary lines depends on the
    // timing.
    testing::internal::GetCapturedStdout();

    EXPECT_FALSE(routes::browse::prescan_running());
    EXPECT_EQ(routes::browse::prescan_status(),
              Json::parse(R"({"running": false, "dirs": 3, "files": 6, "current": "done"})"));
    // Each run adds its numbers once: two runs never overlapped.
    EXPECT_EQ(count("Models"), second.valid() ? 10 : 5);
}

}  // namespace
