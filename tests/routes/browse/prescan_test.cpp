/*
 * Runs the pre-scan over a temporary home and checks the counts it leaves in the cache, the status
 * it reports and the summary it prints to stderr. Some tests call the scan directly with a
 * callback that decides whether it goes on; another starts it in the background and waits on the
 * returned futures. The cache and the status outlive a single test, and runs add to cached counts,
 * so SetUp clears the cache first. Two further tests cover the choice of scan roots and the status
 * route.
 */
#include "routes/browse/prescan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "http/test_client.h"
#include "platform/drives.h"
#include "routes/browse.h"
#include "routes/browse/count_cache.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using Json = nlohmann::ordered_json;

// A home folder with Models (2 3D files) and Models/Old (3), and folders
// that the walk must pass over.
class DrivePrescan : public testing::Test {
  protected:
    void SetUp() override {
        routes::browse::reset_count_cache();
        home = fs::canonical(_folder.path()) / "home";
        // x.stl is a folder named like a model: it is walked, but must not be counted as a file.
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
        // If the walk followed this link, the five files under Models would be counted twice.
        fs::create_directory_symlink(home / "Models", home / "link-to-models");
    }
    // The source set by a test refers to that test's local variables, so it must not stay
    // installed.
    void TearDown() override { platform::set_drive_mount_points_source({}); }

    // No value means the folder was never counted; 0 means it was walked and holds no 3D files.
    std::optional<std::int64_t> count(const std::string& relative) {
        return routes::browse::cached_count((home / relative).string());
    }

    test_support::TempFolder _folder;
    fs::path home;
};

TEST_F(DrivePrescan, CountsEachTreeAndItsAncestors) {
    testing::internal::CaptureStderr();
    routes::browse::_drive_prescan_inner({home}, std::chrono::steady_clock::now(),
                                         [] { return true; });
    const std::string console = testing::internal::GetCapturedStderr();
    // The elapsed time between these two parts varies, so only the start and the end are compared.
    EXPECT_TRUE(console.starts_with("  Pre-Scan: 6 3D-Dateien in 3 Ordnern (")) << console;
    EXPECT_TRUE(console.ends_with("s)\n")) << console;

    // Two files directly in Models plus three in Old; readme.txt and the bare name .stl do not
    // count.
    EXPECT_EQ(count("Models"), 5);
    EXPECT_EQ(count("Models/Old"), 3);
    EXPECT_EQ(count("Node_modules"), 1);  // differs from a skipped name in letter case
    EXPECT_EQ(routes::browse::cached_count(home.string()), 6);
    // The counts also reach the folder above the scan root.
    EXPECT_EQ(routes::browse::cached_count(home.parent_path().string()), 6);
    EXPECT_EQ(count("Documents/empty"), 0);
    EXPECT_EQ(count("x.stl"), 0);
    for (const char* skipped : {"node_modules", ".git", "$Recycle.Bin", "OneDrive - Firma",
                                "AppData", "link-to-models"}) {
        EXPECT_EQ(count(skipped), std::nullopt) << skipped;
    }
    const Json status = routes::browse::prescan_status();
    // Only folders that hold 3D files themselves count here: Models, Models/Old and Node_modules.
    EXPECT_EQ(status["dirs"], 3);
    EXPECT_EQ(status["files"], 6);
    EXPECT_EQ(status["current"], "done");
}

TEST_F(DrivePrescan, StopsOnceTheSetupIsComplete) {
    testing::internal::CaptureStderr();
    routes::browse::_drive_prescan_inner({home}, std::chrono::steady_clock::now(),
                                         [] { return false; });
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(console.starts_with("  Pre-Scan: 0 3D-Dateien in 0 Ordnern (")) << console;
    // The callback refuses from the start, so the tree gets no entry at all, not even 0.
    EXPECT_EQ(count("Models"), std::nullopt);
    // A run that was stopped early also ends as "done".
    EXPECT_EQ(routes::browse::prescan_status()["current"], "done");
}

TEST_F(DrivePrescan, RunsOnTheHomeFolderAndTheDrivesOneAtATime) {
    const fs::path drive = fs::canonical(_folder.path()) / "media" / "USB";
    write_file(drive / "parts" / "p.stl", "solid");
    // The lambda uses the local drive by reference, so the runs must end before the test body
    // does.
    platform::set_drive_mount_points_source([&] {
        return std::vector<fs::path>{drive, home / "Models"};  // the second lies in home
    });
    const test_support::ScopedEnv home_env("HOME", home.string());
    // home/Models is dropped because the walk of home covers it already.
    EXPECT_EQ(routes::browse::prescan_roots(), (std::vector<fs::path>{home, drive}));

    testing::internal::CaptureStderr();
    std::shared_future<void> first = routes::browse::start_drive_prescan();
    // Refused while the first runs; a new run once it has ended.
    std::shared_future<void> second = routes::browse::start_drive_prescan();
    ASSERT_TRUE(first.valid());
    first.get();
    // A refused start returns a future without a state, and calling get on that is not allowed.
    if (second.valid()) second.get();
    testing::internal::GetCapturedStderr();

    EXPECT_FALSE(routes::browse::prescan_running());
    // The home folder gives 3 folders and 6 files, parts on the drive 1 and 1. The numbers are
    // those of one run, even if a second one followed.
    EXPECT_EQ(routes::browse::prescan_status(),
              Json::parse(R"({"running": false, "dirs": 4, "files": 7, "current": "done"})"));
    // Each run adds its numbers once: two runs never overlapped.
    EXPECT_EQ(count("Models"), second.valid() ? 10 : 5);
    EXPECT_EQ(routes::browse::cached_count(drive.string()), second.valid() ? 2 : 1);
}

TEST(DeduplicateScanRoots, DropsNestedRootsCaseSensitively) {
    test_support::TempFolder folder;
    const fs::path base = fs::canonical(folder.path());
    for (const char* dir : {"3D/Sets", "Models", "models", "3DPrinting", "3D-alt"}) {
        fs::create_directories(base / dir);
    }
    // The link resolves to Models, so both spellings name one folder.
    fs::create_directory_symlink(base / "Models", base / "link-to-models");
    struct Case {
        const char* name;
        std::vector<const char*> input;
        std::vector<const char*> expected;
    };
    // In the first case 3D/Sets lies inside 3D and goes, while 3D keeps its place after Models.
    // The last case shows that whole path components are compared: 3DPrinting begins with "3D" but
    // does not lie in it.
    const Case cases[] = {
        {"a later root absorbs earlier ones at its own place",
         {"3D/Sets", "Models", "3D"},
         {"Models", "3D"}},
        {"letter case makes another folder", {"Models", "models"}, {"Models", "models"}},
        {"a link to a root is that root", {"Models", "link-to-models"}, {"Models"}},
        {"a name that only begins alike is a sibling",
         {"3D", "3DPrinting", "3D-alt"},
         {"3D", "3DPrinting", "3D-alt"}},
    };
    for (const Case& c : cases) {
        std::vector<fs::path> input, expected;
        for (const char* p : c.input) input.push_back(base / p);
        for (const char* p : c.expected) expected.push_back(base / p);
        EXPECT_EQ(routes::browse::_deduplicate_scan_roots(input), expected) << c.name;
    }
}

TEST(PrescanStatusRoute, AnswersTheFourMembers) {
    http::Router router;
    routes::browse::add_routes(router);
    const http::TestResponse answer = http::TestClient(router).get("/api/browse/prescan-status");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), routes::browse::prescan_status());
    // Searching backwards from position 0 can match only at the start, so this checks that running
    // is the first member.
    EXPECT_EQ(answer.body.rfind(R"({"running":)", 0), 0u) << answer.body;
}

}  // namespace
