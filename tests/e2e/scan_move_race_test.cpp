// Moves through brimlow-api racing rescans of the real brimlow-scanner on one
// database: clients move their files back and forth between two folders of
// the library and write a note on each moved file while the scanner scans the
// library again and again. Afterwards every file has exactly one row, under
// its first id and with its note and tag; no move was refused and no edit
// met a 404. Unmoved files make each scan's removal of vanished rows last
// long enough for moves to land inside it. A fixed number of rounds bounds
// the test.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "e2e/api_kills.h"
#include "e2e/child_run.h"
#include "support/test_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;

constexpr int kFiles = 300;
constexpr int kClients = 6;
constexpr int kBatch = 25;  // files per move request
constexpr int kRounds = 8;
constexpr int kFillers = 3000;  // unmoved files: a scan's removal step takes longer

struct RacedFile {
    std::string name;
    std::int64_t id = 0;
    std::string notes;
    std::string tag;
    bool in_b = false;
};

class ScanMoveRace : public ApiKills {
  protected:
    ScanMoveRace() {
        register_library({"a", "b"});
        const std::string model = test_support::read_file(test_support::real_file("box.stl"));
        for (int n = 0; n < kFiles; ++n) {
            RacedFile file{"m" + std::to_string(n) + ".stl", 0, "Notiz " + std::to_string(n),
                           "tag" + std::to_string(n)};
            // Distinct contents: no file passes for a renamed copy of another.
            test_support::write_file(library() / "a" / file.name, model + std::string(n, ' '));
            files_.push_back(file);
        }
        fs::create_directories(library() / "c");
        for (int n = 0; n < kFillers; ++n) {
            test_support::write_file(library() / "c" / ("f" + std::to_string(n) + ".stl"), model);
        }
    }

    void start_scanner() {
        scanner_ = std::make_unique<ChildRun>(ChildOptions{
            .argv = {(app_dir() / "brimlow-scanner").string()},
            .env = {{"BRIMLOW_DATA_DIR", data().string()}, {"BRIMLOW_IPC_CHILD", "1"}}});
        ASSERT_TRUE(scanner_->wait_for_event("ready")) << scanner_->error_text();
    }

    // Asks for a scan of the library and waits for its "scan_complete".
    bool scan() {
        const std::size_t before = scanner_->events_named("scan_complete").size();
        scanner_->send(Json{{"cmd", "scan"}, {"folder", library().string()}});
        return scanner_->wait_for_event("scan_complete", before + 1);
    }

    // The ids of the scanned rows, then a note and a tag on each.
    void give_user_data() {
        Connection conn = db();
        for (RacedFile& file : files_) {
            const auto rows = conn.execute("SELECT id FROM stl_files WHERE filepath = ?",
                                           {(library() / "a" / file.name).string()});
            ASSERT_EQ(rows.size(), 1u) << file.name;
            file.id = rows[0][0].as_int();
            conn.execute("UPDATE stl_files SET notes = ? WHERE id = ?", {file.notes, file.id});
            conn.execute("INSERT INTO tags (name) VALUES (?)", {file.tag});
            conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                         {file.id, conn.last_insert_rowid()});
        }
        conn.commit();
    }

    // One client's rounds over the files n with n % kClients == client: each
    // round moves them in batches into the folder the round names, and writes
    // the note of each moved file again.
    void run_client(int client) {
        for (int round = 0; round < kRounds; ++round) {
            const bool to_b = round % 2 == 0;
            std::vector<RacedFile*> batch;
            for (std::size_t n = client; n < files_.size(); n += kClients) {
                if (files_[n].in_b != to_b) batch.push_back(&files_[n]);
                if (batch.size() == kBatch || (n + kClients >= files_.size() && !batch.empty())) {
                    move_batch(batch, to_b);
                    batch.clear();
                }
            }
        }
    }

    void move_batch(const std::vector<RacedFile*>& batch, bool to_b) {
        Json ids = Json::array();
        std::map<std::int64_t, RacedFile*> by_id;
        for (RacedFile* file : batch) {
            ids.push_back(file->id);
            by_id[file->id] = file;
        }
        const auto answer =
            post("/api/files/move", {{"file_ids", ids},
                                     {"target_path", (library() / (to_b ? "b" : "a")).string()},
                                     {"conflict_strategy", "skip"}});
        if (!answer || answer->status != 200) return note_failure("move answered no 200");
        const Json report = answer->json();
        for (const Json& moved : report.value("moved", Json::array())) {
            RacedFile* file = by_id.at(moved["file_id"].get<std::int64_t>());
            file->in_b = to_b;
            const auto noted =
                post("/api/files/" + std::to_string(file->id) + "/notes", {{"notes", file->notes}});
            if (!noted || noted->status != 200) {
                note_failure("notes answered " + std::to_string(noted ? noted->status : 0));
            }
        }
        for (const Json& error : report.value("errors", Json::array())) {
            note_failure("move refused: " + error.value("reason", ""));
        }
        for (const Json& skipped : report.value("skipped", Json::array())) {
            note_failure("move skipped: " + skipped.value("reason", ""));
        }
    }

    void note_failure(const std::string& what) {
        const std::lock_guard lock(failures_mutex_);
        ++failures_[what];
    }

    void expect_every_row_whole() {
        Connection conn = db();
        EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM stl_files"), kFiles + kFillers);
        int lost = 0;
        for (const RacedFile& file : files_) {
            const fs::path place = library() / (file.in_b ? "b" : "a") / file.name;
            EXPECT_TRUE(fs::exists(place)) << place;
            const auto rows = conn.execute(
                "SELECT id, notes, (SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id = "
                "ft.tag_id WHERE ft.file_id = stl_files.id AND t.name = ?) AS tagged FROM "
                "stl_files WHERE filepath = ?",
                {file.tag, place.string()});
            if (rows.size() != 1u || rows[0]["id"].as_int() != file.id ||
                rows[0]["notes"].text_or_empty() != file.notes || rows[0]["tagged"].as_int() != 1) {
                ++lost;
            }
        }
        EXPECT_EQ(lost, 0) << "files whose row lost its id, note or tag";
    }

    std::vector<RacedFile> files_;
    std::unique_ptr<ChildRun> scanner_;
    std::mutex failures_mutex_;
    std::map<std::string, int> failures_;
};

TEST_F(ScanMoveRace, MovesDuringRescansKeepEveryRowAndAreNeverRefused) {
    const auto begin = std::chrono::steady_clock::now();
    start();
    start_scanner();
    ASSERT_TRUE(scan()) << scanner_->error_text();
    give_user_data();
    std::printf("first scan after %.1f s\n", seconds_since(begin));

    std::atomic<int> clients_running = kClients;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([this, client, &clients_running] {
            run_client(client);
            --clients_running;
        });
    }
    int scans = 0;
    while (clients_running > 0 && scan()) ++scans;
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(scan()) << "the last scan did not end";
    std::printf("%d scans during the moves, %.1f s in all\n", scans, seconds_since(begin));
    EXPECT_GE(scans, 1) << "no rescan ended while the moves ran";

    EXPECT_TRUE(failures_.empty()) << [&] {
        std::string text;
        std::istringstream api_log(api_->error_text());
        for (std::string line; std::getline(api_log, line);) {
            if (line.find("Verschiebung abgelehnt") != std::string::npos) text += line + "\n";
        }
        for (const auto& [what, count] : failures_)
            text += what + ": " + std::to_string(count) + "\n";
        return text;
    }();
    expect_every_row_whole();
}

}  // namespace
}  // namespace e2e
