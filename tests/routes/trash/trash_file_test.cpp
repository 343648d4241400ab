/*
 * Posts file ids to the trash route and checks the answers against what is left on disk, in the
 * database and in the manifest. The tests first create files and rows, mostly through the
 * fixture's helpers, because the route needs both a row and its file. A success has to move the
 * file, add a manifest record and remove the rows. A refused or failed request has to leave the
 * file's rows in place and no trashed copy behind.
 */
#include <gtest/gtest.h>

#include <regex>

#include "routes/trash/trash_fixture.h"

namespace {

using namespace trash_test;

class TrashFile : public TrashRoutes {};

TEST_F(TrashFile, SameNamesFromThreeLibrariesGetCountersAndTheManifestBytesAreExact) {
    std::vector<std::int64_t> ids;
    for (const char* lib : {"one", "two", "three"})
        ids.push_back(add_file(library(lib), "sub/Dragon.stl", "solid d\n", 8));
    // Only the first file gets a tag, a print and a pending print, so its snapshot is the one with
    // a tag and its clean-up covers four tables.
    const std::int64_t tag = add_tag("Drachen", ids[0]);
    execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'now')", {ids[0]});
    execute("INSERT INTO pending_prints (file_id) VALUES (?)", {ids[0]});

    auto c = client();
    for (const std::int64_t id : ids) {
        const auto r = c.post("/api/files/" + std::to_string(id) + "/trash", "");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"trashed":true,"filename":"Dragon.stl"})");
    }
    // The three files share the relative path sub/Dragon.stl, so they meet in one trash subfolder.
    // The first keeps its name and the later ones get _1 and _2 in the order of the requests,
    // while the answer still names Dragon.stl.
    for (const char* name : {"Dragon.stl", "Dragon_1.stl", "Dragon_2.stl"})
        EXPECT_TRUE(fs::exists(trash() / "sub" / name)) << name;
    for (const char* lib : {"one", "two", "three"})
        EXPECT_FALSE(fs::exists(library(lib) / "sub/Dragon.stl"));

    const std::string text = test_support::read_file(manifest_path());
    const std::string lib0 = library("one").string();
    // Fixes the member order, the indentation and the values of the first record. The hash must be
    // 32 hex digits, so the row's own "h-sub/Dragon.stl" would not match. The closing [^]* also
    // matches line feeds and takes in the other two records, since regex_match must cover the
    // whole text.
    const std::regex first(
        "\\[\n  \\{\n"
        "    \"uid\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n"
        "    \"id\": " +
        std::to_string(ids[0]) +
        ",\n"
        "    \"original_path\": \"" +
        lib0 +
        "/sub/Dragon.stl\",\n"
        "    \"trash_path\": \"" +
        trash().string() +
        "/sub/Dragon.stl\",\n"
        "    \"filename\": \"Dragon.stl\",\n"
        "    \"directory\": \"" +
        lib0 +
        "/sub\",\n"
        "    \"library_folder\": \"" +
        lib0 +
        "\",\n"
        "    \"filesize\": 8,\n"
        "    \"moved_at\": \"[0-9T:.-]+\",\n"
        "    \"metadata_snapshot\": \\{\n"
        "      \"tags\": \\[\n        \\{\n          \"id\": " +
        std::to_string(tag) +
        ",\n"
        "          \"name\": \"Drachen\",\n          \"color\": \"#ff0000\"\n        \\}\n      "
        "\\],\n"
        "      \"categories\": \\[\\],\n      \"rating\": 0,\n      \"favorite\": false,\n"
        "      \"notes\": \"\",\n      \"color_label\": \"\"\n    \\},\n"
        "    \"file_hash\": \"[0-9a-f]{32}\"\n  \\},\n[^]*\\]");
    EXPECT_TRUE(std::regex_match(text, first)) << text;
    EXPECT_EQ(manifest().size(), 3u);

    for (const std::int64_t id : ids) {
        EXPECT_EQ(rows_of(id), 0) << id;
        // The log entry is written for the file's id and has to outlive the row it refers to.
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE file_id = ? AND "
                        "action = 'deleted'",
                        {id}),
                  1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);  // the tag itself stays
}

TEST_F(TrashFile, MissingRowsAndFilesAnswer404AndChangeNothing) {
    const std::int64_t gone = add_file(library("one"), "gone.stl");
    // The row stays while its file goes, which separates the second 404 text from the one for an
    // unknown id.
    fs::remove(library("one") / "gone.stl");
    auto c = client();
    const std::pair<std::string, std::string> cases[] = {
        {"/api/files/999999/trash", R"({"detail":"File not found"})"},
        {"/api/files/" + std::to_string(gone) + "/trash", R"({"detail":"File not found on disk"})"},
    };
    for (const auto& [path, body] : cases) {
        const auto r = c.post(path, "");
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, body);
    }
    // An id that is not a number is refused with 422 before it can count as a missing file.
    EXPECT_EQ(c.post("/api/files/abc/trash", "").status, 422);
    EXPECT_FALSE(fs::exists(manifest_path()));
    EXPECT_EQ(rows_of(gone), 1);
}

TEST_F(TrashFile, RowValuesFillTheRecordAndAFileOutsideItsLibraryLandsAtTheTop) {
    // This row is inserted by hand because add_file always fills in a library folder, and here it
    // must be NULL.
    test_support::write_file(library("elsewhere") / "x/Loose.stl", "abc");
    execute(
        "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize) "
        "VALUES (?, 'Loose.stl', ?, NULL, NULL)",
        {(library("elsewhere") / "x/Loose.stl").string(), (library("elsewhere") / "x").string()});
    const std::int64_t id = count("SELECT MAX(id) FROM stl_files");
    ASSERT_EQ(client().post("/api/files/" + std::to_string(id) + "/trash", "").status, 200);
    const Json record = manifest().at(0);
    // Without a library there is no relative path to keep, so the folder x is dropped.
    EXPECT_EQ(record["trash_path"], (trash() / "Loose.stl").string());
    EXPECT_EQ(record["library_folder"], "");
    EXPECT_EQ(record["filesize"], 0);  // the row's value, not the disk's
}

TEST_F(TrashFile, AFailedManifestSaveBringsTheFileBackWithItsRows) {
    const std::int64_t id = add_file(library("one"), "a.stl");
    add_tag("t", id);
    // A folder that is not empty occupies the manifest's temporary name, so no file can be written
    // there and a plain remove cannot clear it.
    fs::create_directories(trash() / "_manifest.json.tmp" / "blocker");
    testing::internal::CaptureStderr();
    const auto r = client().post("/api/files/" + std::to_string(id) + "/trash", "");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(fs::exists(library("one") / "a.stl"));
    EXPECT_FALSE(fs::exists(trash() / "a.stl"));
    // The two rows are the file's own and its tag link.
    EXPECT_EQ(rows_of(id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log"), 0);
}

}  // namespace
