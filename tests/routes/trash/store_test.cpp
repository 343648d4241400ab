/*
 * Exercises the manifest that records what is in the trash, together with the helpers that build
 * records and tidy folders. ManifestFile saves through a temporary file and keeps a copy of the
 * last good list, and load() falls back on that copy when the manifest is damaged. Loading also
 * filters out records whose file is gone. The tests damage or block these files on disk and check
 * what can still be read.
 */
#include "routes/trash/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "routes/trash/manifest_file.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::trash::Json;
using routes::trash::ManifestFile;
using test_support::read_file;
using test_support::write_file;

class TrashStore : public testing::Test {
  protected:
    // Members are initialised in the order of declaration, and each of these three is built from
    // the one before, so the order must stay.
    test_support::TempFolder folder_;
    fs::path trash_ = folder_ / "app/_trash";
    ManifestFile manifest_{trash_, "routes.trash"};

    Json record(const std::string& trash_path) const {
        return Json{{"uid", "u-" + trash_path}, {"trash_path", (trash_ / trash_path).string()}};
    }
};

TEST_F(TrashStore, ManifestTextIsIndentedRawUtf8WithoutFinalNewline) {
    EXPECT_EQ(routes::trash::manifest_text(Json::array()), "[]");
    const Json records = Json::array({Json{{"uid", "a"},
                                           {"id", nullptr},
                                           {"filename", "Drache \"grün\".stl"},
                                           {"metadata_snapshot", Json{{"tags", Json::array()}}}}});
    // Members keep the order in which they were inserted, as "uid" before "id" shows. The umlaut
    // is written as it is, and only the quotes are escaped.
    EXPECT_EQ(routes::trash::manifest_text(records),
              "[\n  {\n    \"uid\": \"a\",\n    \"id\": null,\n"
              "    \"filename\": \"Drache \\\"grün\\\".stl\",\n"
              "    \"metadata_snapshot\": {\n      \"tags\": []\n    }\n  }\n]");
}

TEST_F(TrashStore, LoadWithoutManifestCreatesNothing) {
    EXPECT_EQ(manifest_.load(), Json::array());
    EXPECT_FALSE(fs::exists(trash_));
}

TEST_F(TrashStore, SaveCreatesTheFolderAndLoadDropsVanishedFiles) {
    write_file(trash_ / "a.stl", "a");
    // Saving writes both records without checking their files; the one for gone.stl is dropped
    // when the list is loaded.
    manifest_.save(Json::array({record("a.stl"), record("gone.stl")}));
    EXPECT_EQ(manifest_.load(), Json::array({record("a.stl")}));
    EXPECT_EQ(manifest_.load_all().size(), 2u);  // the file keeps it until the next save
    EXPECT_FALSE(fs::exists(manifest_.temp_path()));
}

TEST_F(TrashStore, UnreadableManifestsLoadEmptyAndAreKeptAsideOnSave) {
    const char* cases[] = {"{not json", "", "[1, 2"};
    for (const char* text : cases) {
        // Starting from an empty place each time means that the one file counted below belongs to
        // the current text.
        fs::remove_all(trash_);
        write_file(manifest_.path(), text);
        EXPECT_EQ(manifest_.load(), Json::array()) << text;
        testing::internal::CaptureStderr();
        manifest_.save(Json::array());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(manifest_.path()), "[]");
        int kept = 0;
        for (const auto& entry : fs::directory_iterator(trash_)) {
            if (entry.path().filename().string().starts_with("_manifest.json.corrupt-")) {
                // The damaged content must be kept unchanged under the new name, so that it can
                // still be recovered by hand.
                EXPECT_EQ(read_file(entry.path()), text);
                ++kept;
            }
        }
        EXPECT_EQ(kept, 1) << text;
    }
}

// A record without a trash_path text is left out (logged); content that is
// no list reads as the last good copy, as broken text does.
TEST_F(TrashStore, ABadRecordIsLeftOutAndContentOfAnotherShapeReadsAsTheLastGoodCopy) {
    write_file(trash_ / "a.stl", "a");
    // Only the fourth entry is usable. The log counts from one, so "Eintrag 3" is the record whose
    // trash_path is the number 7.
    write_file(manifest_.path(), "[1, {\"uid\": \"x\"}, {\"uid\": \"y\", \"trash_path\": 7}, " +
                                     record("a.stl").dump() + "]");
    testing::internal::CaptureStderr();
    EXPECT_EQ(manifest_.load(), Json::array({record("a.stl")}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Eintrag 3 ohne trash_path"),
              std::string::npos);
    // Single bad records don't make the manifest as a whole count as damaged.
    EXPECT_TRUE(manifest_.intact());

    // This save also writes the copy that the broken texts below fall back on.
    manifest_.save(Json::array({record("a.stl")}));
    EXPECT_EQ(read_file(manifest_.copy_path()), read_file(manifest_.path()));
    for (const char* text : {"[1", "", "42", "{\"a\": 1}", "\"text\""}) {
        write_file(manifest_.path(), text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(manifest_.intact()) << text;
        // intact() judges the manifest itself, while readable() stays true as long as the copy can
        // stand in for it.
        EXPECT_TRUE(manifest_.readable()) << text;
        EXPECT_EQ(manifest_.load(), Json::array({record("a.stl")})) << text;
        testing::internal::GetCapturedStderr();
    }
    // Values with nothing in them, such as {}, count as a valid empty list, so the copy is not
    // used although it still has a record.
    for (const char* text : {"{}", "\"\""}) {
        write_file(manifest_.path(), text);
        EXPECT_TRUE(manifest_.intact()) << text;
        EXPECT_EQ(manifest_.load(), Json::array()) << text;
    }
}

TEST_F(TrashStore, LeftoverTempFileIsOverwrittenAndAFailedRenameKeepsTheManifest) {
    write_file(trash_ / "a.stl", "a");
    write_file(manifest_.temp_path(), "[{\"broken\"");
    manifest_.save(Json::array({record("a.stl")}));
    EXPECT_EQ(manifest_.load(), Json::array({record("a.stl")}));

    // A folder in the temporary file's place makes the save fail.
    fs::create_directories(manifest_.temp_path() / "blocker");
    // The failure happens before the manifest is replaced, so the earlier list can still be
    // loaded.
    EXPECT_THROW(manifest_.save(Json::array()), fs::filesystem_error);
    EXPECT_EQ(manifest_.load(), Json::array({record("a.stl")}));
}

TEST_F(TrashStore, RemoveEmptySubfoldersKeepsTheRootAndFoldersWithFiles) {
    // Removing the nested folders has to work from the inside out: a/b is empty only once c is
    // gone, and a only after b.
    fs::create_directories(trash_ / "a/b/c");
    fs::create_directories(trash_ / "d");
    write_file(trash_ / "e/f/keep.stl", "x");
    write_file(manifest_.path(), "[]");
    routes::trash::remove_empty_subfolders(trash_);
    EXPECT_TRUE(fs::exists(trash_ / "_manifest.json"));
    EXPECT_FALSE(fs::exists(trash_ / "a"));
    EXPECT_FALSE(fs::exists(trash_ / "d"));
    EXPECT_TRUE(fs::exists(trash_ / "e/f/keep.stl"));
}

TEST(TrashRecord, HasTheNineMembersInOrderWithAVersion4Uid) {
    const Json record = routes::trash::make_trash_record(
        {7, "/lib/a.stl", "/app/_trash/a.stl", "a.stl", "/lib", "/lib"}, 12);
    // The keys are compared as a sequence, so a changed order fails as well as a missing or extra
    // member.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uid", "id", "original_path", "trash_path", "filename",
                                        "directory", "library_folder", "filesize", "moved_at"}));
    // In a version 4 UUID the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        record["uid"].get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The fraction is optional but has six digits when present: 10:20:30 and 10:20:30.000123 both
    // match.
    EXPECT_TRUE(std::regex_match(record["moved_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    EXPECT_EQ(record["filesize"], 12);
}

}  // namespace
