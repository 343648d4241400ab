// brimlow-api killed (SIGKILL) at random moments of a batch trash, a
// sequence of restores and a G-code import that removes its source, then
// started again: every file is at its place with its row and user data, or
// in the trash with a listed record that restores it with that data, and
// the database passes its integrity check. The moments are drawn from the
// length of an uninterrupted run of the same operation; the seed is printed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "e2e/api_kills.h"
#include "support/gated_program.h"
#include "support/test_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;

// A library file with user data of its own.
struct UserFile {
    fs::path path;
    std::int64_t id = 0;
    int rating = 0;
    std::string notes;
    std::string tag;
};

class TrashKills : public ApiKills {
  protected:
    UserFile add_user_file(const std::string& relative, const std::string& content,
                           const std::string& file_type, int n) {
        UserFile file{library() / relative, 0, 1 + n % 5, "Notiz " + std::to_string(n),
                      "tag" + std::to_string(n)};
        fs::create_directories(file.path.parent_path());
        test_support::write_file(file.path, content);
        Connection conn = db();
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, file_type, "
            "filesize, favorite, rating, notes) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
            {file.path.string(), file.path.filename().string(), file.path.parent_path().string(),
             library().string(), file_type, static_cast<std::int64_t>(content.size()), file.rating,
             file.notes});
        file.id = conn.last_insert_rowid();
        conn.execute("INSERT INTO tags (name) VALUES (?)", {file.tag});
        conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                     {file.id, conn.last_insert_rowid()});
        conn.commit();
        return file;
    }

    // Starts the API on a registered library whose first trirender render
    // waits at the returned gate (`gate`/first made, until `gate`/open exists
    // or the folder is gone).
    fs::path start_with_gated_renderer() {
        const fs::path gate = temp_ / "gate";
        fs::remove(app() / "trirender");
        test_support::write_gated_program(
            app() / "trirender", app_dir() / "trirender", gate,
            "[ $# -ge 2 ] && mkdir '" + gate.string() + "/first' 2>/dev/null");
        register_library({});
        start();
        Connection conn = db();
        conn.execute("INSERT INTO library_folders (dirpath, name, added_at) VALUES (?, 'lib', '')",
                     {library().string()});
        conn.commit();
        return gate;
    }

    std::vector<UserFile> add_models(const std::string& folder, int count) {
        std::vector<UserFile> files;
        const std::string model = test_support::read_file(test_support::real_file("box.stl"));
        for (int i = 0; i < count; ++i) {
            files.push_back(add_user_file(folder + "/m" + std::to_string(i) + ".stl",
                                          model + std::string(i, ' '), "stl", ++made_));
        }
        return files;
    }

    // The trash's records; nothing when the API gave no listing (the reason
    // in listing_failure_), which must never pass for an empty trash.
    std::optional<Json> trash_list() {
        const auto answer = http_get(port_, "/api/trash");
        if (!answer) {
            listing_failure_ = "no connection";
            return std::nullopt;
        }
        const Json body = answer->json();
        const Json files = body.is_object() ? body.value("files", Json()) : Json();
        if (answer->status != 200 || !files.is_array()) {
            listing_failure_ = std::to_string(answer->status) + " " + answer->body.substr(0, 300);
            return std::nullopt;
        }
        return files;
    }
    void trash(const std::vector<UserFile>& files) {
        Json ids = Json::array();
        for (const UserFile& file : files) ids.push_back(file.id);
        post("/api/files/trash/batch", {{"file_ids", ids}});
    }

    void expect_user_data(Connection& conn, const UserFile& file) {
        const auto rows =
            conn.execute("SELECT id, favorite, rating, notes FROM stl_files WHERE filepath = ?",
                         {file.path.string()});
        ASSERT_EQ(rows.size(), 1u) << file.path;
        EXPECT_EQ(rows[0]["favorite"].as_int(), 1) << file.path;
        EXPECT_EQ(rows[0]["rating"].as_int(), file.rating) << file.path;
        EXPECT_EQ(rows[0]["notes"].as_text(), file.notes) << file.path;
        EXPECT_EQ(conn.execute("SELECT 1 FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
                               "WHERE ft.file_id = ? AND t.name = ?",
                               {rows[0]["id"], file.tag})
                      .size(),
                  1u)
            << file.path;
    }

    // Every file at its place with its row, or listed once in the trash
    // without one; `restores` of the listed ones are restored and checked.
    void expect_whole(const std::vector<UserFile>& files, int restores) {
        const auto listing = trash_list();
        ASSERT_TRUE(listing) << "GET /api/trash gave no listing: " << listing_failure_;
        const Json& listed = *listing;
        Connection conn = db();
        EXPECT_EQ(conn.execute("PRAGMA integrity_check")[0][0].as_text(), "ok");
        std::vector<std::pair<UserFile, std::string>> in_trash;
        for (const UserFile& file : files) {
            std::vector<std::string> uids;
            for (const Json& record : listed)
                if (record["original_path"] == file.path.string()) uids.push_back(record["uid"]);
            if (fs::exists(file.path)) {
                EXPECT_TRUE(uids.empty()) << file.path << " is in its place and in the trash";
                expect_user_data(conn, file);
                continue;
            }
            EXPECT_EQ(uids.size(), 1u) << file.path << " is neither in its place nor listed once";
            EXPECT_TRUE(
                conn.execute("SELECT 1 FROM stl_files WHERE filepath = ?", {file.path.string()})
                    .empty())
                << file.path;
            if (uids.size() == 1u) in_trash.emplace_back(file, uids[0]);
        }
        std::printf("%zu of %zu files in the trash\n", in_trash.size(), files.size());
        for (int i = 0; i < restores && i < static_cast<int>(in_trash.size()); ++i) {
            const auto& [file, uid] = in_trash[i];
            const auto answer = post("/api/trash/" + uid + "/restore");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200) << answer->body;
            expect_user_data(conn, file);
        }
    }

    int made_ = 0;
    std::string listing_failure_;
};

constexpr int kBatchFiles = 120;

TEST_F(TrashKills, EveryFileSurvivesAKillDuringTrashRestoreAndImport) {
    start();
    {  // a restore puts files back only into a registered library
        Connection conn = db();
        conn.execute("INSERT INTO library_folders (dirpath, name, added_at) VALUES (?, 'lib', '')",
                     {library().string()});
        conn.commit();
    }
    const auto batch_length = time_of([&] { trash(add_models("calibrate", kBatchFiles)); });
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE("batch " + std::to_string(run));
        const auto files = add_models("batch" + std::to_string(run), kBatchFiles);
        kill_during([&] { trash(files); }, batch_length);
        expect_whole(files, 2);
    }

    const auto restore_all = [&](const std::vector<UserFile>& files) {
        const auto listing = trash_list();
        if (!listing) return;  // the API was killed meanwhile
        for (const Json& record : *listing) {
            for (const UserFile& file : files) {
                if (record["original_path"] != file.path.string()) continue;
                if (!post("/api/trash/" + record["uid"].get<std::string>() + "/restore")) return;
            }
        }
    };
    const auto calibration = add_models("restore-calibrate", 6);
    trash(calibration);
    const auto restore_length = time_of([&] { restore_all(calibration); });
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("restore " + std::to_string(run));
        const auto files = add_models("restore" + std::to_string(run), 6);
        trash(files);
        kill_during([&] { restore_all(files); }, restore_length);
        expect_whole(files, 6);
    }

    const std::string model = test_support::read_file(test_support::real_file("torus_and_nut.3mf"));
    const std::string gcode =
        test_support::read_file(test_support::real_file("hex_nut_petg.gcode"));
    const auto import = [&](const std::string& folder) {
        const UserFile target = add_user_file(folder + "/model.3mf", model, "3mf", ++made_);
        const UserFile source = add_user_file(folder + "/part.gcode", gcode, "gcode", ++made_);
        return std::pair{source, Json{{"gcode_path", source.path.string()},
                                      {"file_id", target.id},
                                      {"delete_source", true}}};
    };
    const auto [calibration_source, calibration_body] = import("import-calibrate");
    const auto import_length = time_of([&] { post("/api/gcode/import", calibration_body); });
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("import " + std::to_string(run));
        const auto [source, body] = import("import" + std::to_string(run));
        kill_during([&] { post("/api/gcode/import", body); }, import_length);
        expect_whole({source}, 1);
    }
    kill_api();
}

// Until `done` holds, polled; false at the deadline.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The restore's re-index renders the file's thumbnail: trirender's first
// render waits at a gate (`gate`/first made, until `gate`/open exists or the
// folder is gone), so the API is killed while the restored file has no row.
TEST_F(TrashKills, ARestoreKilledAfterItsFolderLeftTheLibraryIsFinishedAtStart) {
    const fs::path gate = start_with_gated_renderer();
    const auto files = add_models("removed", 3);
    trash(files);
    const auto removed = http_delete(port_, "/api/library/folders", {{"path", library().string()}});
    ASSERT_TRUE(removed && removed->status == 200) << (removed ? removed->body : "no answer");
    ASSERT_TRUE(
        wait_until([&] { return db().scalar_int("SELECT COUNT(*) FROM library_folders") == 0; }));

    const auto listing = trash_list();
    ASSERT_TRUE(listing) << listing_failure_;
    std::string uid;
    for (const Json& record : *listing)
        if (record["original_path"] == files[0].path.string()) uid = record["uid"];
    ASSERT_FALSE(uid.empty());
    std::thread restoring([&] { post("/api/trash/" + uid + "/restore"); });
    const bool held = wait_until([&] { return fs::exists(gate / "first"); });
    kill_api();
    restoring.join();
    test_support::write_file(gate / "open", "");
    ASSERT_TRUE(held) << "the restore never rendered";
    EXPECT_TRUE(fs::exists(files[0].path)) << "the kill came before the move";

    start();
    expect_whole(files, 0);
    // A later save of the manifest keeps what the start left, and every file
    // comes back with its user data.
    expect_whole(files, 3);
    kill_api();
}

// A restore killed between its move and its row (the re-index's render held
// at a gate), then the file changed before the next start. The start ends
// the restore: the row has the saved user data where the file is provably
// the trashed one (a touch keeps its content), else the file is back in the
// trash and listed with that data. Never neither.
TEST_F(TrashKills, ARestoreKilledBeforeItsRowThenTheFileChangedEndsAtStart) {
    enum class Change { touched, edited };
    struct Case {
        const char* name;
        Change change;
        bool finished;
    };
    const Case cases[] = {{"touched", Change::touched, true}, {"edited", Change::edited, false}};
    const fs::path gate = start_with_gated_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files = add_models(std::string("changed-") + c.name, 1);
        const UserFile& file = files[0];
        trash(files);
        const auto listing = trash_list();
        ASSERT_TRUE(listing) << listing_failure_;
        std::string uid;
        for (const Json& record : *listing)
            if (record["original_path"] == file.path.string()) uid = record["uid"];
        ASSERT_FALSE(uid.empty());

        fs::remove(gate / "open");
        fs::remove(gate / "first");
        std::thread restoring([&] { post("/api/trash/" + uid + "/restore"); });
        const bool held = wait_until([&] { return fs::exists(gate / "first"); });
        kill_api();
        restoring.join();
        test_support::write_file(gate / "open", "");
        ASSERT_TRUE(held) << "the restore never rendered";
        ASSERT_TRUE(fs::exists(file.path)) << "the kill came before the move";
        ASSERT_TRUE(db().execute("SELECT 1 FROM stl_files WHERE filepath = ?", {file.path.string()})
                        .empty())
            << "the kill came after the row";

        std::string content = test_support::read_file(file.path);
        if (c.change == Change::edited) {
            content += "solid edited\nendsolid edited\n";
            test_support::write_file(file.path, content);
        }
        fs::last_write_time(file.path, fs::last_write_time(file.path) + std::chrono::seconds(7));

        start();
        EXPECT_EQ(fs::exists(file.path), c.finished);
        expect_whole(files, 1);  // listed ones are restored with their data
        EXPECT_TRUE(fs::exists(file.path));
        EXPECT_EQ(test_support::read_file(file.path), content);
    }
    kill_api();
}

}  // namespace
}  // namespace e2e
