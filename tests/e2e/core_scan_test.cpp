// A scan asked for by the API side, through brimlow-core, run by the real
// brimlow-scanner: a stand-in API (tests/supervisor/fake_child) sends
// "scan_request"; once it has received the end of the run, brimlow-core is
// told to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
#include "support/place_program.h"
#include "support/temp_folder.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::place_program;

using test_support::read_file;

TEST(CoreScan, AScanRequestOfTheApiIsScannedAndReportedAndTheScannerStopsCleanly) {
    test_support::TempFolder temp;
    const fs::path app = temp / "app";
    const fs::path data = temp / "data";
    const fs::path folder = temp / "Bibliothek Zahnräder";
    fs::create_directories(app);
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", folder);

    const fs::path core = place_program(app_dir() / "brimlow-core", app);
    fs::create_symlink(BRIMLOW_FAKE_CHILD, app / "brimlow-api");
    fs::create_symlink(BRIMLOW_FAKE_CHILD, app / "brimlow-watcher");
    // A link: the scanner still runs as a program of the build, beside the renderers.
    fs::create_symlink(app_dir() / "brimlow-scanner", app / "brimlow-scanner");
    std::ofstream(app / "api.script.1")
        << "ready\nawait evt=service_status 3\n"
        << Json{{"evt", "scan_request"}, {"folder", folder.string()}}.dump() << "\n";

    ChildRun run(
        {.argv = {core.string()},
         .env = {{"BRIMLOW_DATA_DIR", data.string()}, {"BRIMLOW_IPC_CHILD", std::nullopt}}});
    std::vector<Json> api;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::none_of(api.begin(), api.end(), is_scan_complete) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        api = received(app / "api.received");
    }
    ::kill(run.pid(), SIGTERM);
    ASSERT_EQ(run.wait_exit(), 0) << run.error_text();

    api = received(app / "api.received");
    expect_one_scan_complete_per_run(api, 1);
    EXPECT_TRUE(std::any_of(api.begin(), api.end(), [&](const Json& m) {
        return m.value("evt", "") == "log" && m.value("channel", "") == "scanner" &&
               m.value("msg", "") == "  Scan gestartet: " + folder.string();
    }));

    std::set<std::string> indexed;
    for (const auto& [path, row] : rows_under(data, folder)) indexed.insert(path);
    EXPECT_EQ(indexed, model_files(folder));

    const std::string core_log = read_file(app / "data" / "core.log");
    EXPECT_NE(core_log.find("[scanner] stopped gracefully"), std::string::npos) << core_log;
    EXPECT_NE(core_log.find("[scanner:stderr] Scanner process exiting."), std::string::npos)
        << core_log;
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

// The brimlow-scanner that the brimlow-core with pid `core` runs.
std::optional<pid_t> scanner_of(pid_t core) {
    for (const PrefixProcess& process : processes_under(app_dir())) {
        if (process.parent == core && process.program.filename() == "brimlow-scanner")
            return process.pid;
    }
    return std::nullopt;
}

// A scanner killed in the middle of a scan: the scan it was running is
// finished by its successor, and a scan asked for while it was down is
// delivered once it is back; nobody asks again.
TEST(CoreScan, AScanCutShortByAKilledScannerIsFinishedAndOneAskedForMeanwhileRuns) {
    test_support::TempFolder temp;
    const fs::path app = temp / "app";
    const fs::path data = temp / "data";
    const fs::path first = temp / "first";
    const fs::path second = temp / "second";
    fs::create_directories(app);
    write_distinct_models(first, 400);
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", second);

    const fs::path core = place_program(app_dir() / "brimlow-core", app);
    fs::create_symlink(BRIMLOW_FAKE_CHILD, app / "brimlow-api");
    fs::create_symlink(BRIMLOW_FAKE_CHILD, app / "brimlow-watcher");
    fs::create_symlink(app_dir() / "brimlow-scanner", app / "brimlow-scanner");
    // The second request follows the scanner's crash report.
    std::ofstream(app / "api.script.1")
        << "ready\nawait evt=service_status 3\n"
        << Json{{"evt", "scan_request"}, {"folder", first.string()}}.dump() << "\n"
        << "await service=scanner 2\n"
        << Json{{"evt", "scan_request"}, {"folder", second.string()}}.dump() << "\n";

    ChildRun run(
        {.argv = {core.string()},
         .env = {{"BRIMLOW_DATA_DIR", data.string()}, {"BRIMLOW_IPC_CHILD", std::nullopt}}});
    auto scanning_first = [&] {
        const auto api = received(app / "api.received");
        return std::any_of(api.begin(), api.end(), [&](const Json& m) {
            return is_progress(m) && m.value("running", false) &&
                   m.value("folder", "") == first.string() && m.value("processed", 0) > 0;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!scanning_first() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::optional<pid_t> scanner = scanner_of(run.pid());
    ASSERT_TRUE(scanner) << run.error_text();
    ASSERT_EQ(::kill(*scanner, SIGKILL), 0);
    ASSERT_FALSE(rows_current(data, first)) << "the scan ended before the kill";

    while (!(rows_current(data, first) && rows_current(data, second)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(run.pid(), SIGTERM);
    ASSERT_EQ(run.wait_exit(), 0) << run.error_text();
    EXPECT_TRUE(rows_current(data, first)) << read_file(app / "data" / "core.log");
    EXPECT_TRUE(rows_current(data, second)) << read_file(app / "data" / "core.log");
    EXPECT_EQ(rows_under(data, first).size(), 400u);
}

}  // namespace
}  // namespace e2e
