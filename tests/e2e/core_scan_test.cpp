// A scan asked for by the API side, through brimlow-core, run by the real
// brimlow-scanner: a stand-in API (tests/supervisor/fake_child) sends
// "scan_request"; once it has received the end of the run, brimlow-core is
// told to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_run.h"
#include "e2e/fake_child_files.h"
#include "e2e/installed_system.h"
#include "e2e/library_data.h"
#include "e2e/scan_events.h"
#include "support/gated_program.h"
#include "support/place_program.h"
#include "support/temp_folder.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::place_program;

using test_support::read_file;

// brimlow-core placed in the test's app folder with the stand-in API and
// watcher beside it; each test puts the scanner there as it needs it.
class CoreScan : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app_);
        core_ = place_program(app_dir() / "brimlow-core", app_);
        fs::create_symlink(BRIMLOW_FAKE_CHILD, app_ / "brimlow-api");
        fs::create_symlink(BRIMLOW_FAKE_CHILD, app_ / "brimlow-watcher");
    }

    // Starts brimlow-core; the stand-in API follows `api_script`.
    ChildRun& start_core(const std::string& api_script) {
        std::ofstream(app_ / "api.script.1") << api_script;
        run_ = std::make_unique<ChildRun>(ChildOptions{
            .argv = {core_.string()},
            .env = {{"BRIMLOW_DATA_DIR", data_.string()}, {"BRIMLOW_IPC_CHILD", std::nullopt}}});
        return *run_;
    }

    // Ends brimlow-core with SIGTERM: it must stop cleanly.
    void stop_core() {
        ::kill(run_->pid(), SIGTERM);
        ASSERT_EQ(run_->wait_exit(), 0) << run_->error_text();
    }

    std::vector<Json> api_received() const { return received(app_ / "api.received"); }
    std::string core_log() const { return read_file(data_ / "core.log"); }

    test_support::TempFolder temp_;
    const fs::path app_ = temp_ / "app";
    const fs::path data_ = temp_ / "data";
    fs::path core_;
    std::unique_ptr<ChildRun> run_;
};

std::string scan_request(const fs::path& folder) {
    return Json{{"evt", "scan_request"}, {"folder", folder.string()}}.dump() + "\n";
}

TEST_F(CoreScan, AScanRequestOfTheApiIsScannedAndReportedAndTheScannerStopsCleanly) {
    const fs::path folder = temp_ / "Bibliothek Zahnräder";
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", folder);
    // A link: the scanner still runs as a program of the build, beside the renderers.
    fs::create_symlink(app_dir() / "brimlow-scanner", app_ / "brimlow-scanner");

    start_core("ready\nawait evt=service_status 3\n" + scan_request(folder));
    std::vector<Json> api;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::none_of(api.begin(), api.end(), is_scan_complete) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        api = api_received();
    }
    stop_core();

    api = api_received();
    expect_one_scan_complete_per_run(api, 1);
    EXPECT_TRUE(std::any_of(api.begin(), api.end(), [&](const Json& m) {
        return m.value("evt", "") == "log" && m.value("channel", "") == "scanner" &&
               m.value("msg", "") == "  Scan gestartet: " + folder.string();
    }));

    std::set<std::string> indexed;
    for (const auto& [path, row] : rows_under(data_, folder)) indexed.insert(path);
    EXPECT_EQ(indexed, model_files(folder));

    const std::string log = core_log();
    EXPECT_NE(log.find("[scanner] stopped gracefully"), std::string::npos) << log;
    EXPECT_NE(log.find("[scanner:stderr] Scanner process exiting."), std::string::npos) << log;
}

// `count` copies of a real binary STL, each made distinct by its free header.
void write_distinct_models(const fs::path& folder, int count) {
    fs::create_directories(folder);
    const std::string model = read_file(fs::path(BRIMLOW_TEST_DATA) / "real" / "bunny.stl");
    for (int i = 0; i < count; ++i) {
        std::string copy = model;
        const std::string mark = "copy " + std::to_string(i);
        copy.replace(0, mark.size(), mark);
        std::ofstream(folder / ("model_" + std::to_string(i) + ".stl"), std::ios::binary) << copy;
    }
}

// Every model file below `folder` has a processed row: its hash is set
// (the row that the scan's discovery writes first has none).
bool rows_current(const fs::path& data, const fs::path& folder) {
    const auto rows = rows_under(data, folder);
    for (const std::string& file : model_files(folder)) {
        const auto row = rows.find(file);
        if (row == rows.end() || row->second.file_hash.empty()) return false;
    }
    return true;
}

// The brimlow-scanner that the brimlow-core with pid `core` runs from `app`.
std::optional<pid_t> scanner_of(pid_t core, const fs::path& app) {
    for (const PrefixProcess& process : processes_under(app)) {
        if (process.parent == core && process.program.filename() == "brimlow-scanner")
            return process.pid;
    }
    return std::nullopt;
}

// The real renderers beside the scanner in `app`, trirender behind a gate:
// its first batch run goes through, every later one waits until the file
// `gate`/open exists (or the test's folder is gone), so a scan of more than
// one batch cannot finish before the test opens the gate. The usage run of
// the scanner's start passes at once.
void place_gated_renderers(const fs::path& app, const fs::path& gate) {
    for (const char* program : {"lumrender", "polyrender"})
        fs::create_symlink(app_dir() / program, app / program);
    test_support::write_gated_program(
        app / "trirender", app_dir() / "trirender", gate,
        "[ \"$1\" = --batch ] && ! mkdir '" + gate.string() + "/first' 2>/dev/null");
}

// A scanner killed in the middle of a scan: the scan it was running is
// finished by its successor, and a scan asked for while it was down is
// delivered once it is back; nobody asks again.
TEST_F(CoreScan, AScanCutShortByAKilledScannerIsFinishedAndOneAskedForMeanwhileRuns) {
    // Three batches of the scanner: one done before the kill, two held.
    constexpr int kModels = 150;
    const fs::path first = temp_ / "first";
    const fs::path second = temp_ / "second";
    const fs::path gate = temp_ / "gate";
    write_distinct_models(first, kModels);
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", second);
    // Placed, not linked: the scanner finds the renderers beside itself.
    place_program(app_dir() / "brimlow-scanner", app_);
    place_gated_renderers(app_, gate);

    // The second request follows the scanner's crash report.
    ChildRun& run = start_core("ready\nawait evt=service_status 3\n" + scan_request(first) +
                               "await service=scanner 2\n" + scan_request(second));
    // Known unfinished: a batch is done, the others wait at the gate.
    auto scanning_first_with_files_left = [&] {
        const auto api = api_received();
        return std::any_of(api.begin(), api.end(), [&](const Json& m) {
            const long long processed = m.value("processed", 0LL);
            return is_progress(m) && m.value("running", false) &&
                   m.value("folder", "") == first.string() && processed > 0 &&
                   processed < m.value("total_files", 0LL);
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!scanning_first_with_files_left() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(scanning_first_with_files_left()) << "the scan never ran with files left\n"
                                                  << run.error_text();
    const std::optional<pid_t> scanner = scanner_of(run.pid(), app_);
    ASSERT_TRUE(scanner) << run.error_text();
    ASSERT_EQ(::kill(*scanner, SIGKILL), 0);
    ASSERT_FALSE(rows_current(data_, first)) << "the scan ended before the kill";
    std::ofstream(gate / "open") << "";

    while (!(rows_current(data_, first) && rows_current(data_, second)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_core();
    EXPECT_TRUE(rows_current(data_, first)) << core_log();
    EXPECT_TRUE(rows_current(data_, second)) << core_log();
    EXPECT_EQ(rows_under(data_, first).size(), std::size_t{kModels});
}

}  // namespace
}  // namespace e2e
