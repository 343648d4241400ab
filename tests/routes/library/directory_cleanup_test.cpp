/*
 * Exercises the DELETE request for a library directory, and the path normalisation behind it, with
 * real rows, pins and thumbnail files. A test seeds the tables, sends the request through the test
 * client and checks the count in the answer. It then calls wait_for_background_work before reading
 * tables, thumbnails or the captured console, because the cleanup may still be running when the
 * answer arrives.
 */
#include "routes/library/directory_cleanup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_client.h"
#include "routes/database_routes.h"
#include "routes/library.h"
#include "routes/library/background.h"
#include "support/data_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::FileRow;
using test_support::query_value;

class DirectoryCleanup : public test_support::RoutesOnDatabase {
  protected:
    DirectoryCleanup() : RoutesOnDatabase(routes::library::add_routes) {}

    http::TestResponse remove_directory(const std::string& body) const {
        return client().request(http::TestRequest("DELETE", "/api/library/directory").json(body));
    }

    // The thumbnail with one object render, as a scan leaves them.
    std::string thumbnail(const std::string& stem) const {
        test_support::write_file(core::config::THUMB_DIR() / (stem + ".png"), "png");
        test_support::write_file(core::config::THUMB_DIR() / (stem + "_obj0.png"), "png");
        return stem + ".png";
    }
    // True only if both images exist. A false result does not show that both are gone, so the
    // removal checks look at single files instead.
    bool has_thumbnail(const std::string& stem) const {
        return fs::exists(core::config::THUMB_DIR() / (stem + ".png")) &&
               fs::exists(core::config::THUMB_DIR() / (stem + "_obj0.png"));
    }

    // group_concat over no rows yields NULL, which becomes an empty string here. The query runs
    // twice, so pass only statements that read.
    std::string remaining(const char* sql) const {
        return query_value(sql).is_null() ? "" : query_value(sql).as_text();
    }
};

TEST(NormalizePathForCompare, TurnsBackslashesAndDropsTrailingSeparators) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Models\\", "C:/Models"},
        {"C:/Models///", "C:/Models"},
        {"C:\\", "C:/"},
        {"/", "/"},
        {"", ""},
        {"//", ""},
        {"C://", "C:"},
        {"/lib/a/", "/lib/a"},
        {"c:\\x", "c:/x"},
    };
    for (const auto& [path, normalized] : cases) {
        EXPECT_EQ(routes::library::_normalize_path_for_compare(path), normalized) << path;
    }
    // char(92) is the backslash. The SQL expression only turns separators; it does not drop
    // trailing ones as the function above does.
    EXPECT_EQ(routes::library::_normalized_sql_path_expr("f.directory"),
              "REPLACE(f.directory, char(92), '/')");
}

// The underscore in Part_1 is a LIKE wildcard for one character, so an unescaped pattern would
// also take Part-1. A bare prefix match would take Part_10, and SQLite's LIKE, which ignores ASCII
// case by default, would take /P/prints/part_1.
TEST_F(DirectoryCleanup, RemovesTheDirectoryAndBelowButNoSibling) {
    const std::int64_t part = FileRow("/P/Prints/Part_1").thumbnail(thumbnail("a_1")).insert();
    const std::int64_t deep =
        FileRow("/P/Prints/Part_1/sub").type("gcode").hidden().thumbnail(thumbnail("b_2")).insert();
    // The same directory spelled with backslashes, so it has to be found through the normalised
    // form.
    FileRow("\\P\\Prints\\Part_1").thumbnail(thumbnail("c_3")).insert();
    FileRow("/P/Prints/Part-1").thumbnail(thumbnail("d_4")).insert();
    FileRow("/P/Prints/Part_10").thumbnail(thumbnail("e_5")).insert();
    FileRow("/P/prints/part_1").insert();
    // The same model in a folder that stays shares the thumbnail.
    FileRow("/P/Prints/Part-1/copy").thumbnail("a_1.png").insert();
    execute("INSERT INTO tags (id, name) VALUES (1, 't')");
    execute("INSERT INTO file_tags VALUES (?, 1)", {part});
    // The first two pins lie at or below the removed directory and go with it. Two siblings and
    // the parent have to stay.
    execute(
        "INSERT INTO folder_pins (path) VALUES ('/P/Prints/Part_1'), ('/P/Prints/Part_1/sub'), "
        "('/P/Prints/Part-1'), ('/P/Prints/Part_10'), ('/P/Prints')");

    testing::internal::CaptureStderr();
    const http::TestResponse answer = remove_directory(R"({"path": "/P/Prints/Part_1/"})");
    // Has to come before the capture is read and the tables are checked, or the closing console
    // line and some deletions could be missing.
    routes::library::wait_for_background_work();
    const std::string console = testing::internal::GetCapturedStderr();
    // The path is echoed as sent, with its trailing slash. The count of 3 is made of the plain
    // row, the hidden one in sub and the one with backslashes.
    EXPECT_EQ(answer.body, R"({"status":"removed","path":"/P/Prints/Part_1/","files_removed":3})");
    EXPECT_EQ(console,
              "  \U0001F9F9 Cleanup started for 3 files from directory: /P/Prints/Part_1/\n"
              "  \U0001F9F9 Cleaned up 3 files from directory: /P/Prints/Part_1/\n");

    EXPECT_EQ(remaining("SELECT group_concat(directory, '|') FROM "
                        "(SELECT directory FROM stl_files ORDER BY id)"),
              "/P/Prints/Part-1|/P/Prints/Part_10|/P/prints/part_1|/P/Prints/Part-1/copy");
    EXPECT_EQ(
        remaining("SELECT group_concat(path, '|') FROM (SELECT path FROM folder_pins ORDER BY id)"),
        "/P/Prints/Part-1|/P/Prints/Part_10|/P/Prints");
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_tags"), 0);
    // The files are gone from stl_files, yet their removal stays on record under the old ids.
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_change_log WHERE action = 'deleted' "
                          "AND file_id IN (?, ?)",
                          {part, deep}),
              2);
    EXPECT_FALSE(fs::exists(core::config::THUMB_DIR() / "b_2.png"));
    EXPECT_FALSE(fs::exists(core::config::THUMB_DIR() / "c_3_obj0.png"));
    for (const char* kept : {"a_1", "d_4", "e_5"}) EXPECT_TRUE(has_thumbnail(kept)) << kept;
}

// With no file to remove, the cleanup still has to run for the pins. The pin with a trailing
// slash, /empty/dir/, counts as the directory itself, while /empty/dirt merely shares its first
// letters.
TEST_F(DirectoryCleanup, ADirectoryWithoutFilesStillLosesItsPins) {
    execute(
        "INSERT INTO folder_pins (path) VALUES ('/empty/dir'), ('/empty/dir/x'), ('/empty/dirt'), "
        "('/empty/dir/'), ('/empty/dirt/')");
    testing::internal::CaptureStderr();
    EXPECT_EQ(remove_directory(R"({"path": "/empty/dir"})").body,
              R"({"status":"removed","path":"/empty/dir","files_removed":0})");
    routes::library::wait_for_background_work();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Cleaned up 0 files from directory: /empty/dir"),
              std::string::npos);
    EXPECT_EQ(remaining("SELECT group_concat(path) FROM folder_pins"), "/empty/dirt,/empty/dirt/");
}

TEST_F(DirectoryCleanup, CleansFortyThousandRowsInOneRun) {
    // Spreads 40000 rows over the seven directories /big/d0 to /big/d6, all below the removed path
    // and none directly in it.
    execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO stl_files (filepath, filename, directory) "
        "SELECT '/big/d' || (i % 7) || '/f' || i || '.stl', 'f' || i || '.stl', "
        "'/big/d' || (i % 7) FROM n");
    // Shares the prefix /big without lying below it, so it is the one row left at the end.
    FileRow("/bigger").insert();
    testing::internal::CaptureStderr();
    EXPECT_EQ(remove_directory(R"({"path": "/big"})").json()["files_removed"], 40000);
    routes::library::wait_for_background_work();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cleaned up 40000 files"),
              std::string::npos);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files"), 1);
    // One entry per removed file: neither the inserts nor the row that stays add to the log.
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_change_log"), 40000);
}

TEST_F(DirectoryCleanup, RefusesAnEmptyPathAndTheRootMatchesOnlyItself) {
    for (const char* body : {"{}", R"({"path": ""})"}) {
        const http::TestResponse answer = remove_directory(body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"detail":"Pfad ist erforderlich"})");
    }
    FileRow("/lib").insert();
    testing::internal::CaptureStderr();
    // "//" normalises to an empty string but is not empty as sent, so it passes the check for a
    // missing path. Neither spelling may match /lib, otherwise one request would empty the whole
    // library.
    for (const char* root : {R"({"path": "/"})", R"({"path": "//"})"}) {
        EXPECT_EQ(remove_directory(root).json()["files_removed"], 0) << root;
    }
    routes::library::wait_for_background_work();
    // Ends the capture and drops its text, which does not matter here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files"), 1);
}

}  // namespace
