/*
 * Calls the function that trashes a consolidated file directly, without a route, and checks the
 * record it returns against the manifest and the disk. The cases cover a missing file, a full
 * record with the source row's metadata, calls without a usable row, and a manifest that cannot be
 * saved. Deleting the source row is left to the caller.
 */
#include "routes/trash/consolidation.h"

#include <gtest/gtest.h>

#include "routes/trash/trash_fixture.h"
#include "scanner/hashing.h"

namespace {

using namespace trash_test;
using routes::trash::_trash_consolidated_file;

class Consolidation : public TrashRoutes {};

// Lists the keys in the order the object holds them, so the comparison below also fixes the order
// of the record's members.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(Consolidation, AMissingPathChangesNothing) {
    // A missing file gives a null record, not an exception, and the trash folder is not even
    // created.
    EXPECT_TRUE(_trash_consolidated_file(library("one") / "none.gcode", 1, 2, "").is_null());
    EXPECT_FALSE(fs::exists(trash()));
}

TEST_F(Consolidation, RecordsTwelveMembersWithTheSnapshotOfTheSourceRow) {
    const fs::path lib = library("one");
    const std::int64_t source = add_file(lib, "sub/part.gcode", "G1 X1\n");
    const std::int64_t tag = add_tag("PETG", source);
    // With these columns NULL, the snapshot must fall back to 0, false and empty texts instead of
    // passing the nulls on.
    execute(
        "UPDATE stl_files SET rating = NULL, favorite = NULL, notes = NULL, "
        "color_label = NULL WHERE id = ?",
        {source});
    const Json record = _trash_consolidated_file(lib / "sub/part.gcode", source, 77, lib.string());
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"uid", "id", "consolidated_into_file_id", "original_path",
                                        "trash_path", "filename", "directory", "library_folder",
                                        "filesize", "moved_at", "metadata_snapshot", "file_hash"}));
    EXPECT_TRUE(record["id"].is_null());
    EXPECT_EQ(record["consolidated_into_file_id"], 77);
    EXPECT_EQ(record["trash_path"], (trash() / "sub/part.gcode").string());
    EXPECT_EQ(record["filesize"], 6);
    EXPECT_EQ(record["metadata_snapshot"].dump(),
              R"({"tags":[{"id":)" + std::to_string(tag) +
                  R"(,"name":"PETG","color":"#ff0000"}],"categories":[],"rating":0,)"
                  R"("favorite":false,"notes":"","color_label":""})");
    EXPECT_EQ(record["file_hash"], scanner::hashing::file_hash(trash() / "sub/part.gcode"));
    EXPECT_EQ(manifest(), Json::array({record}));
    EXPECT_EQ(rows_of(source), 2);  // the caller removes the row
}

TEST_F(Consolidation, NoIdOrAnUnknownIdGivesANullSnapshotAndNamesCount) {
    const fs::path lib = library("one");
    test_support::write_file(lib / "a.gcode", "1");
    test_support::write_file(lib / "x/a.gcode", "2");
    const Json first = _trash_consolidated_file(lib / "a.gcode");
    // With an empty library folder the subfolder x is dropped, so both files want a.gcode in the
    // trash and the second becomes a_1.gcode. With a library folder given, as in the test above,
    // sub/ is kept.
    const Json second = _trash_consolidated_file(lib / "x/a.gcode", 424242, std::nullopt, "");
    EXPECT_TRUE(first["metadata_snapshot"].is_null());
    EXPECT_TRUE(second["metadata_snapshot"].is_null());
    EXPECT_TRUE(second["consolidated_into_file_id"].is_null());
    EXPECT_EQ(first["trash_path"], (trash() / "a.gcode").string());
    EXPECT_EQ(second["trash_path"], (trash() / "a_1.gcode").string());
}

TEST_F(Consolidation, AFailedSaveLeavesTheFileInPlace) {
    const fs::path lib = library("one");
    test_support::write_file(lib / "a.gcode", "1");
    // Blocks the manifest's temporary file with a folder. The failure reaches the caller as an
    // exception, so the file must be back in its place by then.
    fs::create_directories(trash() / "_manifest.json.tmp" / "blocker");
    EXPECT_THROW(_trash_consolidated_file(lib / "a.gcode"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(lib / "a.gcode"));
    EXPECT_FALSE(fs::exists(trash() / "a.gcode"));
}

}  // namespace
