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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_run.h"
#include "e2e/fake_child_files.h"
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

}  // namespace
}  // namespace e2e
