// The watcher under brimlow-core with the real scanner: files added to,
// changed in and deleted from a watched library folder reach the scanner as
// "file_changed" and the deleted files lose their rows; a new G-code file in
// a watched G-code folder reaches the API once as "gcode_detected"; a drive
// that is replaced by an empty one on another file system costs no row. A
// stand-in API (tests/supervisor/fake_child) sends the G-code folders and
// records what the supervisor relays to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "e2e/child_run.h"
#include "e2e/fake_child_files.h"
#include "e2e/installed_system.h"
#include "e2e/library_data.h"
#include "support/place_program.h"
#include "support/temp_folder.h"
#include "support/tmpfs_mount.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::place_program;

bool is_log(const Json& message, const std::string& channel, const std::string& msg) {
    return message.value("evt", "") == "log" && message.value("channel", "") == channel &&
           message.value("msg", "") == msg;
}

class CoreWatcher : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app_);
        fs::create_directories(library_);
        fs::create_directories(gcode_);
        place_program(app_dir() / "brimlow-core", app_);
        fs::create_symlink(BRIMLOW_FAKE_CHILD, app_ / "brimlow-api");
        // Links: scanner and watcher run as programs of the build, beside the renderers.
        fs::create_symlink(app_dir() / "brimlow-scanner", app_ / "brimlow-scanner");
        fs::create_symlink(app_dir() / "brimlow-watcher", app_ / "brimlow-watcher");
        std::ofstream(app_ / "api.script.1")
            << "ready\nawait evt=service_status 3\n"
            << Json{{"evt", "set_gcode_folders"}, {"folders", {gcode_.string()}}, {"enabled", true}}
                   .dump()
            << "\n";
        fs::create_directories(data_ / "db");
        std::ofstream(data_ / "db" / "config.json") << Json{
            {"library_folders", {{{"path", library_.string()}, {"name", "Bibliothek"}}}},
            {"setup_complete", true},
            {"watcher_interval", 0.5}}.dump();
    }

    ChildOptions core_options() const {
        return {.argv = {(app_ / "brimlow-core").string()},
                .env = {{"BRIMLOW_DATA_DIR", data_.string()}, {"BRIMLOW_IPC_CHILD", std::nullopt}}};
    }

    core::sqlite::Connection db() const {
        return core::sqlite::Connection::open(data_ / "db" / "stl_index.db",
                                              std::chrono::seconds(15));
    }

    // The brimlow-watcher that the brimlow-core with pid `core` runs.
    static std::optional<pid_t> watcher_of(pid_t core) {
        for (const PrefixProcess& process : processes_under(app_dir())) {
            if (process.parent == core && process.program.filename() == "brimlow-watcher")
                return process.pid;
        }
        return std::nullopt;
    }

    // Waits until every row of the library holds its content hash: the
    // scans have processed the files, not only found them.
    bool rows_hashed() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto rows = rows_under(data_, library_);
            if (std::all_of(rows.begin(), rows.end(),
                            [](const auto& row) { return !row.second.file_hash.empty(); })) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until the row of the file holds the note.
    bool note_becomes(const fs::path& file, const std::string& note) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto rows = db().execute("SELECT notes FROM stl_files WHERE filepath = ?",
                                           {core::sqlite::Value(file.string())});
            if (!rows.empty() && rows.front()[0].text_or_empty() == note) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until the messages relayed to the API satisfy `done`.
    bool api_sees(const std::function<bool(const std::vector<Json>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(received(app_ / "api.received"))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool api_sees_count(const std::function<bool(const Json&)>& matches, std::size_t count) {
        return api_sees([&](const std::vector<Json>& messages) {
            return static_cast<std::size_t>(
                       std::count_if(messages.begin(), messages.end(), matches)) >= count;
        });
    }
    bool rows_become(const std::set<std::string>& files) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            std::set<std::string> indexed;
            for (const auto& [path, row] : rows_under(data_, library_)) indexed.insert(path);
            if (indexed == files) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The log lines that reached the API, one per line.
    std::string log_lines() {
        std::string lines;
        for (const Json& m : received(app_ / "api.received")) {
            if (m.value("evt", "") == "log") {
                lines += m.value("channel", "") + ": " + m.value("msg", "") + "\n";
            }
        }
        return lines;
    }

    test_support::TempFolder temp_;
    const fs::path app_ = temp_ / "app";
    const fs::path data_ = temp_ / "data";
    const fs::path library_ = temp_ / "Bibliothek";
    const fs::path gcode_ = temp_ / "Downloads";
};

TEST_F(CoreWatcher, ChangesReachTheScannerDeletionsRemoveRowsAndAReplacedDriveCostsNothing) {
    // Before brimlow-core starts: its children share this mount namespace.
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    ChildRun run(
        {.argv = {(app_ / "brimlow-core").string()},
         .env = {{"BRIMLOW_DATA_DIR", data_.string()}, {"BRIMLOW_IPC_CHILD", std::nullopt}}});
    const auto scan_started = [](const Json& m) {
        return is_log(m, "scanner", "  Scan gestartet: 1 Ordner");
    };
    const auto scan_complete = [](const Json& m) {
        return m.value("evt", "") == "log" && m.value("channel", "") == "scanner" &&
               m.value("msg", "").starts_with("  \u2713 Scan complete in ");
    };
    ASSERT_TRUE(api_sees_count(
        [](const Json& m) {
            return m.value("evt", "") == "status" && m.value("source", "") == "watcher" &&
                   m.value("state", "") == "watching";
        },
        1))
        << run.error_text();

    // Added files: reported, scanned, indexed.
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", library_);
    ASSERT_TRUE(api_sees_count(scan_complete, 1)) << log_lines();
    EXPECT_TRUE(rows_become(model_files(library_)));
    const std::vector<Json> first_scan = received(app_ / "api.received");
    EXPECT_EQ(std::count_if(first_scan.begin(), first_scan.end(), scan_started), 1);

    // A changed file (same size, new time): reported and scanned again.
    fs::last_write_time(library_ / "box.stl",
                        fs::last_write_time(library_ / "box.stl") + std::chrono::seconds(5));
    ASSERT_TRUE(api_sees_count(scan_started, 2)) << log_lines();
    ASSERT_TRUE(api_sees_count(scan_complete, 2)) << log_lines();

    // A deleted file loses its row through the watcher.
    fs::remove(library_ / "pyramid.stl");
    ASSERT_TRUE(rows_become(model_files(library_))) << run.error_text();
    EXPECT_TRUE(api_sees_count(
        [](const Json& m) { return is_log(m, "watcher", "  Datei geloescht: pyramid.stl"); }, 1))
        << log_lines();

    // A new G-code file reaches the API once, when it is old enough.
    fs::copy_file(fs::path(BRIMLOW_TEST_DATA) / "real" / "hex_nut_petg.gcode",
                  gcode_ / "hex_nut_petg.gcode");
    const auto detected = [&](const Json& m) {
        return m.value("evt", "") == "gcode_detected" &&
               m.value("path", "") == (gcode_ / "hex_nut_petg.gcode").string();
    };
    ASSERT_TRUE(api_sees_count(detected, 1)) << run.error_text();

    // The drive is replaced by an empty one: nothing is deleted.
    const std::set<std::string> indexed = model_files(library_);
    {
        test_support::TmpfsMount other_drive(library_);
        ASSERT_TRUE(api_sees_count(
            [&](const Json& m) {
                return is_log(
                    m, "watcher",
                    "  \u26a0 Cleanup \u00fcbersprungen: anderes Laufwerk in " + library_.string());
            },
            1))
            << run.error_text();
        // One more G-code poll (which must not report the file again) and
        // many library polls pass.
        std::this_thread::sleep_for(std::chrono::seconds(11));
    }
    EXPECT_TRUE(rows_become(indexed));

    ::kill(run.pid(), SIGTERM);
    ASSERT_EQ(run.wait_exit(), 0) << run.error_text();
    const std::vector<Json> api = received(app_ / "api.received");
    EXPECT_EQ(std::count_if(api.begin(), api.end(), detected), 1);
    const std::string core_log = test_support::read_file(data_ / "core.log");
    EXPECT_NE(core_log.find("[watcher] stopped gracefully"), std::string::npos) << core_log;
    EXPECT_NE(core_log.find("[watcher:stderr] Watcher process exiting."), std::string::npos)
        << core_log;
}

// Brimlow is a program the user starts when they want it: what they added,
// deleted and renamed in between reaches the index at the next start, and a
// renamed file keeps its note.
TEST_F(CoreWatcher, ChangesMadeWhileItWasStoppedReachTheIndexAtTheNextStart) {
    {
        ChildRun run(core_options());
        ASSERT_TRUE(api_sees_count(
            [](const Json& m) {
                return m.value("evt", "") == "status" && m.value("source", "") == "watcher";
            },
            1))
            << run.error_text();
        copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", library_);
        ASSERT_TRUE(rows_become(model_files(library_))) << log_lines();
        ASSERT_TRUE(rows_hashed()) << log_lines();
        auto conn = db();
        conn.execute("UPDATE stl_files SET notes = 'mine' WHERE filepath = ?",
                     {core::sqlite::Value((library_ / "box.stl").string())});
        conn.commit();
        ::kill(run.pid(), SIGTERM);
        ASSERT_EQ(run.wait_exit(), 0) << run.error_text();
    }

    fs::create_directories(library_ / "downloads");
    fs::copy_file(library_ / "bunny.stl", library_ / "downloads" / "bunny copy.stl");
    fs::copy_file(fs::path(BRIMLOW_TEST_DATA) / "real" / "torus.stl",
                  library_ / "downloads" / "torus 2.stl");
    fs::remove(library_ / "pyramid.stl");
    fs::rename(library_ / "box.stl", library_ / "downloads" / "box renamed.stl");

    ChildRun run(core_options());
    EXPECT_TRUE(rows_become(model_files(library_))) << log_lines();
    EXPECT_TRUE(note_becomes(library_ / "downloads" / "box renamed.stl", "mine")) << log_lines();

    // The watcher alone ends (a crash) and is started again by brimlow-core:
    // a file copied in while it was held, before its end, is seen too.
    const std::optional<pid_t> watcher = watcher_of(run.pid());
    ASSERT_TRUE(watcher.has_value());
    ::kill(*watcher, SIGSTOP);
    fs::copy_file(fs::path(BRIMLOW_TEST_DATA) / "real" / "pyramid.stl",
                  library_ / "pyramid again.stl");
    ::kill(*watcher, SIGKILL);
    EXPECT_TRUE(rows_become(model_files(library_))) << log_lines();
    EXPECT_TRUE(rows_hashed()) << log_lines();
    ::kill(run.pid(), SIGTERM);
    ASSERT_EQ(run.wait_exit(), 0) << run.error_text();
}

}  // namespace
}  // namespace e2e
