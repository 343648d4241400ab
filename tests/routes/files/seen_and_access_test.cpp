/*
 * Drives the file routes over HTTP requests and checks both the answer and what is left in the
 * database or on disk. One fixture covers marking files as seen, singly and in bulk. The other
 * pairs a database row with a file in a temporary folder, then downloads it or opens it with a
 * scripted xdg-open found through PATH. Status codes separate an id that is no number (422), a
 * missing row or file (404) and a failed opener (500).
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "routes/database_routes.h"
#include "routes/files.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::FileRow;
using test_support::query_value;

class SeenMarks : public test_support::RoutesOnDatabase {
  protected:
    SeenMarks() : RoutesOnDatabase(routes::files::add_routes) {}
};

// Marking by id works on a hidden file, whereas the bulk route below leaves hidden files alone.
TEST_F(SeenMarks, MarksOneFileWithItsViewTimeHiddenOnesToo) {
    const std::int64_t hidden = FileRow("/m").hidden().unseen().insert();
    // Plants an old view time, so that a route which sets just the seen flag would be noticed.
    execute("UPDATE stl_files SET last_viewed_at='2000-01-01 00:00:00' WHERE id=?", {hidden});
    const http::TestResponse answer =
        client().post("/api/files/" + std::to_string(hidden) + "/seen", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    EXPECT_EQ(query_value("SELECT seen FROM stl_files WHERE id=?", {hidden}).as_int(), 1);
    // Accepts a view time equal to the current second or one that sorts after 2026 as text, which
    // tolerates the clock ticking over between request and query. The planted value from 2000
    // meets neither condition.
    EXPECT_EQ(query_value("SELECT last_viewed_at = datetime('now') OR last_viewed_at > "
                          "'2026-01-01' FROM stl_files WHERE id=?",
                          {hidden})
                  .as_int(),
              1);
    // An id without a row still answers ok, while an id that is no number is rejected with 422.
    EXPECT_EQ(client().post("/api/files/999/seen", "").body, R"({"ok":true})");
    EXPECT_EQ(client().post("/api/files/x/seen", "").status, 422);
}

// Of the four rows, the two visible unseen ones are counted, and being G-code does not exclude a
// file. The row that is already seen and the hidden one do not count, hence 2.
TEST_F(SeenMarks, MarksAllVisibleUnseenFiles) {
    EXPECT_EQ(client().post("/api/files/mark-all-seen", "").body, R"({"marked":0})");
    const std::int64_t a = FileRow("/m").unseen().insert();
    const std::int64_t b = FileRow("/m").unseen().type("gcode").insert();
    FileRow("/m").insert();
    const std::int64_t hidden = FileRow("/m").hidden().unseen().insert();
    EXPECT_EQ(client().post("/api/files/mark-all-seen", "").body, R"({"marked":2})");
    // group_concat lists every id still unseen, so equality with one id proves that the hidden
    // file alone remains.
    EXPECT_EQ(query_value("SELECT group_concat(id) FROM stl_files WHERE seen=0").as_text(),
              std::to_string(hidden));
    // Bulk marking is not a view: last_viewed_at stays NULL, in contrast to the route for one
    // file.
    EXPECT_EQ(
        query_value("SELECT COUNT(*) FROM stl_files WHERE last_viewed_at IS NOT NULL").as_int(), 0);
    EXPECT_NE(a, b);
}

class FileAccess : public test_support::RoutesOnDatabase {
  protected:
    FileAccess() : RoutesOnDatabase(routes::files::add_routes) {}

    // Writes the file, then inserts a row whose directory and name point at it, and returns the
    // row id. The hash is stored as given and not computed from the bytes, so tests can use any
    // text, or nullptr for NULL.
    std::int64_t file_at(const fs::path& path, const std::string& bytes,
                         const core::sqlite::Value& hash) {
        test_support::write_file(path, bytes);
        const std::int64_t id =
            FileRow(path.parent_path().string()).named(path.filename().string()).insert();
        execute("UPDATE stl_files SET file_hash=? WHERE id=?", {hash, id});
        return id;
    }

    // gtest builds a new fixture object for each test, so each test has its own folder member.
    test_support::TempFolder folder;
};

// A plain ASCII name is sent quoted, while other names use the filename* form with percent-encoded
// UTF-8: "ö" becomes %C3%B6, "ß" becomes %C3%9F and the space %20. A NULL hash reads back as an
// empty header, and a stored "corrupt" is passed on like any other hash.
TEST_F(FileAccess, DownloadsNamedAfterTheStoredName) {
    const struct {
        const char* name;
        core::sqlite::Value hash;
        const char* disposition;
        const char* hash_header;
    } cases[] = {
        {"part.stl", "abc123", "attachment; filename=\"part.stl\"", "abc123"},
        {"Größe 1.stl", nullptr, "attachment; filename*=utf-8''Gr%C3%B6%C3%9Fe%201.stl", ""},
        {"c.3mf", "corrupt", "attachment; filename=\"c.3mf\"", "corrupt"},
    };
    for (const auto& c : cases) {
        const std::int64_t id = file_at(folder / c.name, "0123456789", c.hash);
        const std::string url = "/api/files/" + std::to_string(id) + "/download";
        const http::TestResponse whole = client().get(url);
        EXPECT_EQ(whole.status, 200) << c.name;
        EXPECT_EQ(whole.body, "0123456789") << c.name;
        EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream") << c.name;
        EXPECT_EQ(whole.header("Content-Disposition"), c.disposition) << c.name;
        EXPECT_EQ(whole.header("X-File-Hash"), c.hash_header) << c.name;
        // Byte ranges are cut by the server from the file answer.
        EXPECT_EQ(whole.header("Accept-Ranges"), "bytes") << c.name;
    }
}

TEST_F(FileAccess, ADownloadAnswersTheRangeAskedForWith206) {
    const std::int64_t id = file_at(folder / "part.stl", "0123456789abcdefghij", "h");
    const std::string url = "/api/files/" + std::to_string(id) + "/download";
    // Both ends of a range are inclusive, so 0-9 asks for ten of the twenty bytes.
    const http::TestResponse part =
        client().request(http::TestRequest("GET", url).header("Range", "bytes=0-9"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "0123456789");
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/20");
    EXPECT_EQ(part.header("Content-Disposition"), "attachment; filename=\"part.stl\"");
    // The last byte has index 19, so a range starting at 20 holds nothing and gets 416 with the
    // full size.
    const http::TestResponse beyond =
        client().request(http::TestRequest("GET", url).header("Range", "bytes=20-"));
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */20");
}

TEST_F(FileAccess, AnswersMissingRowsAndFiles) {
    const std::int64_t gone = file_at(folder / "gone.stl", "x", "h");
    // Removing the file after the insert leaves a row that points nowhere, which must give a
    // different detail than a missing row.
    fs::remove(folder / "gone.stl");
    const struct {
        http::TestRequest request;
        int status;
        const char* detail;
    } cases[] = {
        {http::TestRequest("GET", "/api/files/999/download"), 404, "Datei nicht gefunden"},
        {http::TestRequest("POST", "/api/files/999/open-with"), 404, "Datei nicht gefunden"},
        {http::TestRequest("GET", "/api/files/" + std::to_string(gone) + "/download"), 404,
         "Datei nicht mehr vorhanden"},
        {http::TestRequest("POST", "/api/files/" + std::to_string(gone) + "/open-with"), 404,
         "Datei nicht mehr vorhanden"},
        {http::TestRequest("GET", "/api/files/abc/download"), 422, nullptr},
    };
    for (const auto& c : cases) {
        const http::TestResponse answer = client().request(c.request);
        EXPECT_EQ(answer.status, c.status);
        // The 422 case has no detail in the table, so just its status is checked.
        if (c.detail) {
            EXPECT_EQ(answer.json(), Json({{"detail", c.detail}}));
        }
    }
}

// The space in the file name shows that the path reaches the program as a single argument and is
// not split by a shell.
TEST_F(FileAccess, OpensWithXdgOpenOrNamesTheFailure) {
    const std::int64_t id = file_at(folder / "a b.stl", "x", "h");
    const fs::path record = folder / "opened.txt";
    // The script records its argument count and first argument. It writes to a temporary name and
    // renames it, so once the record exists its content is complete and the polling below cannot
    // read half of it.
    test_support::write_script(folder / "bin" / "xdg-open", "printf '%s|%s' \"$#\" \"$1\" > '" +
                                                                record.string() + ".tmp' && mv '" +
                                                                record.string() + ".tmp' '" +
                                                                record.string() + "'");
    const std::string url = "/api/files/" + std::to_string(id) + "/open-with";
    {
        // The scripted program comes first in PATH; the system folders stay because the script
        // itself needs mv.
        const test_support::ScopedEnv path("PATH", (folder / "bin").string() + ":/usr/bin:/bin");
        const http::TestResponse answer = client().post(url, "");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json(), Json({{"opened", (folder / "a b.stl").string()}}));
        // The answer does not wait for the program; a bound against a hang only.
        for (int i = 0; i < 2000 && !fs::exists(record); ++i) {
            // At most 2000 waits of 5 ms, about ten seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The leading 1 is the argument count, followed by the unchanged path.
        EXPECT_EQ(test_support::read_file(record), "1|" + (folder / "a b.stl").string());
    }
    // This folder is never created, so no xdg-open can be found and starting it must fail.
    const test_support::ScopedEnv path("PATH", (folder / "empty").string());
    const http::TestResponse answer = client().post(url, "");
    EXPECT_EQ(answer.status, 500);
    // Just the start of the message is compared, leaving the reason after it open.
    EXPECT_TRUE(
        answer.json()["detail"].get<std::string>().starts_with("Konnte Datei nicht öffnen: "))
        << answer.body;
}

// xdg-open ends at once with status 4 where nothing can open the file (no
// desktop session, no program for the type): that is the route's failure.
TEST_F(FileAccess, AnOpenerThatFindsNothingToOpenWithIsAFailure) {
    const std::int64_t id = file_at(folder / "a.stl", "x", "h");
    // The script prints nothing, so its exit status is the one sign of failure the route gets.
    test_support::write_script(folder / "bin" / "xdg-open", "exit 4");
    const test_support::ScopedEnv path("PATH", (folder / "bin").string() + ":/usr/bin:/bin");
    const http::TestResponse answer =
        client().post("/api/files/" + std::to_string(id) + "/open-with", "");
    EXPECT_EQ(answer.status, 500);
    // The exit status 4 must show up in the detail, along with the explanation for the user.
    EXPECT_EQ(answer.json(), Json({{"detail",
                                    "Konnte Datei nicht öffnen: xdg-open: kein Programm zum Öffnen "
                                    "gefunden oder keine Desktop-Sitzung (Status 4)"}}));
}

}  // namespace
