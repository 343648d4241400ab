// Writes that the drive refuses, through the whole application: with the
// data folder on a full drive and a library on a read-only one, every answer
// says what happened in words the user can act on, and nothing is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/server.h"
#include "core/config.h"
#include "core/database.h"
#include "http/application.h"
#include "http/test_client.h"
#include "support/data_dir.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using http::TestRequest;

// Mounts two small drives, one for the data folder and one for the library, and builds a complete
// application on them. The token, the database, the file row and the tag are all made while both
// drives still take writes; only then is the library made read-only and the data drive filled. A
// table of requests follows, and each answer must carry its status and its exact German sentence.
// The order matters, because anything the requests refer to could not be created afterwards. The
// last checks read the file, its row and the trash back.
constexpr const char* kFullDiskToken = "0123456789abcdef0123456789abcdef";

std::int64_t insert_library_file(const fs::path& library, const fs::path& file) {
    return core::database::db_session([&](core::database::Connection& conn) {
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, file_type) "
            "VALUES (?, ?, ?, ?, 'stl')",
            {file.string(), file.filename().string(), library.string(), library.string()});
        conn.execute(
            "INSERT INTO library_folders (dirpath, name, added_at) VALUES (?, 'lib', '2026-01-01')",
            {library.string()});
        // A session ends without committing, so without this line both rows would be gone before
        // the first request.
        conn.commit();
        return conn.last_insert_rowid();
    });
}

TEST(StorageFailureAnswers, AFullDataFolderAndAReadOnlyLibrarySayWhatHappened) {
    // Stands before the first mount, so that a user without the right to mount skips the test
    // instead of failing halfway.
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    test_support::TempDataDir dir;
    // The mount hides whatever was in the data folder, so the paths, the configuration and the
    // database are set up after it.
    const test_support::TmpfsMount data_disk(dir.data());
    testing::internal::CaptureStderr();
    core::config::init_paths(dir.app());  // the folders again, on the new drive
    dir.write_config(std::string(R"({"setup_complete": true, "access_token": ")") + kFullDiskToken +
                     "\"}");
    // The configuration is cached in memory; the reload makes the file with the token count.
    core::config::reload_config();
    core::database::init_db();
    testing::internal::GetCapturedStderr();
    const fs::path library = dir.root() / "library";
    const test_support::TmpfsMount library_disk(library);
    test_support::write_file(library / "f0.stl", "solid f0\nendsolid f0\n");
    const std::int64_t file_id = insert_library_file(library, library / "f0.stl");
    // Exists and lies outside the library mount, so the request to add it is not turned down for a
    // missing folder.
    fs::create_directories(dir.root() / "new-folder");

    auto app = api::create_app();
    const http::TestClient client(*app);
    auto post = [&](const std::string& path, const std::string& body) {
        return client.request(
            TestRequest("POST", path).header("X-Brimlow-Token", kFullDiskToken).json(body));
    };
    // Created now because the full drive would refuse it later; its id is taken from the answer
    // when the table is built.
    const std::string tag = post("/api/tags", R"({"name": "Teil"})").body;
    const std::string file = "/api/files/" + std::to_string(file_id);

    library_disk.make_read_only();
    data_disk.fill(dir.data() / "ballast");
    const std::string data = core::config::DATA_DIR().string();
    const std::string full = "Das Laufwerk des Datenordners ist voll (" + data +
                             "). Bitte Platz schaffen und erneut versuchen.";
    // Trashing is the one case that expects 500 and the library's path in its sentence; the others
    // expect 507 and the path of the data folder.
    const struct {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {"settings", "/api/settings", R"({"default_sort": "size"})", 507, full},
        {"notes", file + "/notes", R"({"notes": "new note"})", 507, full},
        {"rating", file + "/rating", R"({"rating": 4})", 507, full},
        {"tags", file + "/tags",
         R"({"tag_ids": [)" + std::to_string(nlohmann::json::parse(tag)["id"].get<int>()) + "]}",
         507, full},
        {"a library folder", "/api/library/folders/add",
         R"({"path": ")" + (dir.root() / "new-folder").string() + "\"}", 507, full},
        {"favourite", file + "/favorite", "{}", 507, full},
        {"logging a print", file + "/prints", R"({"printer": "Test MK4", "notes": "first try"})",
         507, full},
        {"trashing a file", file + "/trash", "{}", 500,
         "Der Ordner " + library.string() + " ist schreibgeschützt."},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        const auto answer = post(c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.name;
        // The body is parsed only when it is declared as JSON. Another type has been reported by
        // the line above, and the loop goes on to the next case.
        if (answer.header("Content-Type") == "application/json") {
            EXPECT_EQ(answer.json()["detail"], c.detail) << c.name;
        }
    }
    testing::internal::GetCapturedStderr();
    // Nothing was lost: the file, its row and an empty trash.
    EXPECT_TRUE(fs::exists(library / "f0.stl"));
    // The row was inserted without notes, so an empty text shows that the refused "new note" left
    // no trace.
    const auto row = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute("SELECT notes, rating FROM stl_files WHERE id = ?", {file_id});
    });
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["notes"].lenient_text(), "");
    EXPECT_EQ(
        client.request(TestRequest("GET", "/api/trash").header("X-Brimlow-Token", kFullDiskToken))
            .json()["count"],
        0);
}

}  // namespace
