/*
 * Tests how the number of 3D files below a folder is counted and remembered. The first question
 * for a path starts a walk and is answered as pending; once the walk has stored its number, later
 * questions get it from the cache. Cache and walks outlive a single test, so the fixture empties
 * the cache at the start and waits for the walks at the end. Tests that need a finished number
 * wait for the walks between two questions.
 */
#include "routes/browse/count_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http/test_client.h"
#include "routes/browse.h"
#include "routes/browse/file_walk.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using routes::browse::cached_count;
using routes::browse::count_answer;
using test_support::write_file;

const Json kPending = Json::parse(R"({"count": null, "counting": true, "partial": false})");

Json final_answer(std::int64_t count) {
    return Json{{"count", count}, {"counting", false}, {"partial", false}};
}

class CountCache : public testing::Test {
  protected:
    void SetUp() override {
        routes::browse::reset_count_cache();
        routes::browse::add_routes(_router);
    }
    // A gate may refer to local variables of the test, which no longer exist here, so it is
    // removed first. The wait then lets the walks end before _folder is deleted.
    void TearDown() override {
        routes::browse::set_count_walk_gate({});
        routes::browse::wait_for_count_walks();
    }

    Json count_route(const std::string& path) const {
        // The path goes into the query unescaped, so test paths must not contain characters with a
        // meaning in URLs.
        return http::TestClient(_router).get("/api/browse/count?path=" + path).json();
    }

    test_support::TempFolder _folder;
    http::Router _router;
};

TEST(Is3dFileName, UsesTheLastExtensionLowerCased) {
    struct Case {
        const char* name;
        bool counts;
    };
    // ".stl" is a name starting with a dot, not an extension, and "plate.gcode.3mf" counts because
    // only its last part decides.
    const Case cases[] = {
        {"model.STL", true},   {"plate.gcode.3mf", true}, {"part.step", true}, {"part.stp", true},
        {"design.f3d", true},  {"mesh.Obj", true},        {".stl", false},     {"model.", false},
        {"readme.txt", false}, {"print.gcode", false},    {"stl", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routes::browse::is_3d_file_name(c.name), c.counts) << c.name;
}

TEST_F(CountCache, FirstAnswerIsPendingThenTheNumber) {
    const fs::path tree = _folder / "tree";
    for (const char* file : {"a.STL", "deep/er/b.stl", "plate.gcode.3mf", "print.gcode",
                             ".hidden/c.obj", "x.stl.txt"}) {
        write_file(tree / file, "solid");
    }
    fs::create_directories(_folder / "outside");
    write_file(_folder / "outside" / "d.stl", "solid");
    fs::create_directory_symlink(_folder / "outside", tree / "link-to-outside");
    fs::create_symlink(_folder / "outside" / "d.stl", tree / "link-to-file.stl");

    EXPECT_EQ(count_route(tree.string()), kPending);
    routes::browse::wait_for_count_walks();
    // a.STL, deep/er/b.stl, plate.gcode.3mf, .hidden/c.obj and the link to a
    // file; the link to a folder is not followed.
    EXPECT_EQ(count_route(tree.string()), final_answer(5));
    // Another spelling of the same folder is another key with its own walk.
    EXPECT_EQ(count_route(tree.string() + "/"), kPending);
}

TEST_F(CountCache, PathsWithoutAFolderEndAtZero) {
    write_file(_folder / "file.stl", "solid");
    // A missing folder, a plain file and the kernel's own trees all begin as pending and end at 0,
    // so a client that keeps asking does reach a final answer.
    for (const std::string& path : {(_folder / "missing").string(), (_folder / "file.stl").string(),
                                    std::string("/proc"), std::string("/sys/kernel")}) {
        EXPECT_EQ(count_route(path), kPending) << path;
        routes::browse::wait_for_count_walks();
        EXPECT_EQ(count_route(path), final_answer(0)) << path;
    }
}

TEST_F(CountCache, NeverWalksMoreThanFourAtOnce) {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    int walking = 0;
    int most_walking = 0;
    bool released = false;
    // Each walk that enters is counted and then held until the test releases it, so walks running
    // together are certain to overlap.
    routes::browse::set_count_walk_gate([&](const std::string&) {
        std::unique_lock guard(lock);
        ++entered;
        // Counted under the lock, so the highest value seen is exact.
        most_walking = std::max(most_walking, ++walking);
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        --walking;
    });
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) paths.push_back((_folder / ("d" + std::to_string(i))).string());
    // Refused paths get the same pending answer as admitted ones; the client simply asks again.
    for (const std::string& path : paths) EXPECT_EQ(count_answer(path, false), kPending);
    {
        std::unique_lock guard(lock);
        // Holds the release back until four walks stand in the gate at the same time.
        changed.wait(guard, [&] { return entered == 4; });
        released = true;
        changed.notify_all();
    }
    routes::browse::wait_for_count_walks();
    // Still four after the wait: the 46 refused paths were not queued for later. The walks have
    // ended, so the counters are read without the lock.
    EXPECT_EQ(entered, 4);
    EXPECT_EQ(most_walking, 4);
    // The four admitted counts stored their numbers; the refused ones left no
    // entry and start their walk when asked again.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(cached_count(paths[i]), i < 4 ? std::optional<std::int64_t>(0) : std::nullopt);
    EXPECT_EQ(routes::browse::count_cache_size(), 4u);
    // The gate is still set, but released stays true, so this walk passes straight through.
    EXPECT_EQ(count_answer(paths[10], false), kPending);
    routes::browse::wait_for_count_walks();
    EXPECT_EQ(count_answer(paths[10], false), final_answer(0));
}

TEST_F(CountCache, NumbersArePartialWhileThePrescanRuns) {
    // Puts a number into the cache without a walk. The flag given to count_answer says whether the
    // prescan is running, and the same 7 is partial or final accordingly.
    routes::browse::add_to_count("/pre/scanned", 7);
    EXPECT_EQ(count_answer("/pre/scanned", true),
              Json::parse(R"({"count": 7, "counting": true, "partial": true})"));
    EXPECT_EQ(count_answer("/pre/scanned", false), final_answer(7));
    // Adds to the stored number instead of replacing it: 7 + 2 = 9.
    routes::browse::add_to_count("/pre/scanned", 2);
    EXPECT_EQ(cached_count("/pre/scanned"), 9);
}

TEST_F(CountCache, DropsTheLeastRecentlyUsedPathsBeyondTheLimit) {
    for (std::size_t i = 0; i < routes::browse::kCountCacheLimit; ++i) {
        routes::browse::add_to_count("/k" + std::to_string(i), 1);
    }
    // /k0 was the oldest entry. This question makes it the newest, so the next insertion pushes
    // out /k1 instead.
    EXPECT_EQ(count_answer("/k0", false), final_answer(1));  // used again: kept
    routes::browse::add_to_count("/one-more", 1);
    EXPECT_EQ(routes::browse::count_cache_size(), routes::browse::kCountCacheLimit);
    EXPECT_EQ(cached_count("/k0"), 1);
    EXPECT_EQ(cached_count("/k1"), std::nullopt);
    EXPECT_EQ(cached_count("/one-more"), 1);
}

TEST_F(CountCache, BoundsThePathTextItKeeps) {
    const std::string long_name(4000, 'x');
    // Each key is a slash, seven digits and 4000 letters, 4008 characters. Numbering from 1000000
    // keeps the digits at seven and the keys equally long.
    const std::size_t fitting = routes::browse::kCountCacheBytes / (long_name.size() + 8);
    for (std::size_t i = 0; i < fitting + 10; ++i) {
        routes::browse::add_to_count("/" + std::to_string(1000000 + i) + long_name, 1);
    }
    EXPECT_LE(routes::browse::count_cache_size(), fitting);
    // A path of 5001 characters is answered with a final 0 at once and leaves no entry.
    EXPECT_EQ(count_answer("/" + std::string(5000, 'y'), false), final_answer(0));
    EXPECT_EQ(cached_count("/" + std::string(5000, 'y')), std::nullopt);
}

TEST_F(CountCache, UpdateParentCountsAddsToEveryAncestorBelowTheRoot) {
    // The folder itself gets no entry, only those above it. /Alpha/Beta and /Alpha each receive 5
    // and then 2, which makes 7, and the root is left out.
    routes::browse::_update_parent_counts("/Alpha/Beta/Gamma", 5);
    routes::browse::_update_parent_counts("/Alpha/Beta/Delta", 2);
    EXPECT_EQ(cached_count("/Alpha/Beta"), 7);
    EXPECT_EQ(cached_count("/Alpha"), 7);
    EXPECT_EQ(cached_count("/Alpha/Beta/Gamma"), std::nullopt);
    EXPECT_EQ(cached_count("/"), std::nullopt);
    routes::browse::_update_parent_counts("a/b/c", 5);  // the parent a/b is too short
    EXPECT_EQ(cached_count("a/b"), std::nullopt);
}

TEST_F(CountCache, ThePathIsRequired) {
    EXPECT_EQ(http::TestClient(_router).get("/api/browse/count").status, 422);
}

TEST(FileWalk, StaysOutOfTheKernelsTrees) {
    // The device of the root is handed to read_directory below, so both the device and the listing
    // must exist before they are used.
    const std::optional<dev_t> device = routes::browse::walk_device("/");
    ASSERT_TRUE(device);
    const auto listing = routes::browse::read_directory("/", *device);
    ASSERT_TRUE(listing);
    for (const char* kernel_tree : {"proc", "sys", "dev"}) {
        EXPECT_EQ(std::count(listing->subdirs.begin(), listing->subdirs.end(), kernel_tree), 0)
            << kernel_tree;
    }
    EXPECT_FALSE(routes::browse::walk_device("/proc/self"));
}

}  // namespace
