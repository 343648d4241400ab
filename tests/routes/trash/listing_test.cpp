/*
 * Exercises the trash through its HTTP routes: listing it, deleting one entry for good and
 * emptying it. Where a test needs a recorded file, it sends one through the trash route, so the
 * manifest holds records written by the program itself. The answers are then held against the
 * manifest and the files on disk, which are also read directly.
 */
#include <gtest/gtest.h>

#include "routes/trash/trash_fixture.h"

namespace {

using namespace trash_test;

class TrashListing : public TrashRoutes {
  protected:
    // Returns the uid of the last record, which relies on new records being appended to the
    // manifest. The function returns a value, so it has to use EXPECT: gtest's ASSERT macros work
    // in void functions alone.
    std::string trash_file(std::int64_t id) {
        EXPECT_EQ(client().post("/api/files/" + std::to_string(id) + "/trash", "").status, 200);
        return manifest().back()["uid"].get<std::string>();
    }
};

TEST_F(TrashListing, EmptyStateAndEmptyingAnEmptyTrash) {
    auto c = client();
    EXPECT_EQ(c.get("/api/trash").body, R"({"files":[],"count":0,"total_size":0})");
    // Looking at an empty trash must not create its folder; emptying it does write a manifest, an
    // empty list.
    EXPECT_FALSE(fs::exists(trash()));
    EXPECT_EQ(c.del("/api/trash").body, R"({"deleted":0})");
    EXPECT_EQ(test_support::read_file(manifest_path()), "[]");
}

TEST_F(TrashListing, ListsSizesOnDiskWithoutWriting) {
    // The last argument disagrees with the content on purpose, 99 against 4 bytes and 1 against 2,
    // so the expected 4, 2 and total 6 show that the real file sizes are used.
    trash_file(add_file(library("one"), "a.stl", "aaaa", 99));
    trash_file(add_file(library("one"), "sub/b.stl", "bb", 1));
    const std::string before = test_support::read_file(manifest_path());
    const auto answer = client().get("/api/trash").json();
    EXPECT_EQ(answer["count"], 2);
    EXPECT_EQ(answer["files"][0]["filesize"], 4);
    EXPECT_EQ(answer["files"][1]["filesize"], 2);
    EXPECT_EQ(answer["total_size"], 6);
    EXPECT_EQ(answer["files"][0]["filename"], "a.stl");
    EXPECT_EQ(test_support::read_file(manifest_path()), before);
}

TEST_F(TrashListing, PermanentDeletionKeepsFoldersUntilEmptyingSweepsThem) {
    const std::string a = trash_file(add_file(library("one"), "x/y/a.stl"));
    const std::string b = trash_file(add_file(library("one"), "b.stl"));
    // This file has no record, so emptying must spare it and its folder, while the empty folders
    // beside it go.
    test_support::write_file(trash() / "kept/unrecorded.stl", "no record");
    fs::create_directories(trash() / "empty/nested");
    auto c = client();
    EXPECT_EQ(c.del("/api/trash/" + a).body, R"({"deleted":true})");
    EXPECT_FALSE(fs::exists(trash() / "x/y/a.stl"));
    // Deleting one entry leaves its folder behind although nothing is left in it; removing empty
    // folders is the work of emptying the trash.
    EXPECT_TRUE(fs::exists(trash() / "x/y"));
    EXPECT_EQ(c.del("/api/trash/" + a).body, R"({"detail":"Trash entry not found"})");
    EXPECT_EQ(manifest().size(), 1u);

    EXPECT_EQ(c.del("/api/trash").body, R"({"deleted":1})");
    EXPECT_FALSE(fs::exists(trash() / "b.stl"));
    EXPECT_FALSE(fs::exists(trash() / "x"));
    EXPECT_FALSE(fs::exists(trash() / "empty"));
    EXPECT_TRUE(fs::exists(trash() / "kept/unrecorded.stl"));
    EXPECT_EQ(test_support::read_file(manifest_path()), "[]");
    (void)b;
}

TEST_F(TrashListing, ACorruptManifestListsEmptyAndIsKeptAsideByTheNextSave) {
    test_support::write_file(manifest_path(), "[{\"uid\": ");
    auto c = client();
    EXPECT_EQ(c.get("/api/trash").body, R"({"files":[],"count":0,"total_size":0})");
    testing::internal::CaptureStderr();
    trash_file(add_file(library("one"), "a.stl"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[routes.trash] Unlesbares Manifest beiseitegelegt: "), std::string::npos);
    EXPECT_EQ(manifest().size(), 1u);
    int kept = 0;
    // Adds 1 for each file that has both the set-aside name and the exact unreadable bytes, so a
    // renamed but altered manifest would not count.
    for (const auto& entry : fs::directory_iterator(trash()))
        kept += entry.path().filename().string().starts_with("_manifest.json.corrupt-") &&
                test_support::read_file(entry.path()) == "[{\"uid\": ";
    EXPECT_EQ(kept, 1);
}

}  // namespace
