// The whole system as the user starts it: installed with `cmake --install`
// into a temporary prefix and started through <prefix>/brimlow. A child
// program the build lacks runs as a stand-in, so that the launcher, the real
// brimlow-core and the real brimlow-scanner are always checked; a check that
// needs the real API or one of its routes reports the test skipped and names
// what is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/installed_system.h"
#include "e2e/library_data.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Json kConfig = {{"watcher_interval", 1}, {"debug_enabled", true}};

constexpr const char* kFailureLines =
    "Brimlow konnte nicht gestartet werden.\n"
    "\n"
    "Stelle sicher, dass der 'app' Ordner vorhanden ist\n"
    "und 'app/brimlow-core' existiert.\n";

void report(const std::string& what, const std::string& figure) {
    ::testing::Test::RecordProperty(what, figure);
    std::printf("[ FIGURE   ] %s: %s\n", what.c_str(), figure.c_str());
}

void report_seconds(const std::string& what, double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    report(what, text);
}

std::string listing(const std::vector<PrefixProcess>& processes) {
    std::string text;
    for (const auto& process : processes) {
        text += std::to_string(process.pid) + " " + process.program.string() + "\n";
    }
    return text;
}

// Skips the test when the API does not serve `route` yet.
#define SKIP_UNLESS_SERVED(answer, route)                                             \
    do {                                                                              \
        ASSERT_TRUE(answer) << "no answer from the API for " << (route);              \
        if (route_missing(*(answer))) GTEST_SKIP() << (route) << " is not built yet"; \
    } while (0)

// Polls `fetch` until `done` holds for its answer; the last answer either way.
template <typename Done>
std::optional<HttpAnswer> poll_until(const std::function<std::optional<HttpAnswer>()>& fetch,
                                     Done done, std::chrono::seconds deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    std::optional<HttpAnswer> answer;
    do {
        answer = fetch();
        if (answer && (route_missing(*answer) || done(*answer))) return answer;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < end);
    return answer;
}

// The scan progress once a run is over: nothing running, every queued folder done.
bool run_over(const HttpAnswer& answer) {
    const Json progress = answer.json();
    return answer.status == 200 && progress.is_object() && !progress.value("running", true) &&
           progress.value("queue_total", 0) >= 1 &&
           progress.value("queue_done", -1) == progress.value("queue_total", 0);
}

// The "files" of GET /api/files that lie below `folder`, by path.
std::map<std::string, Json> files_below(const HttpAnswer& answer, const fs::path& folder) {
    std::map<std::string, Json> files;
    const std::string inside = folder.string() + "/";
    for (const Json& file : answer.json().value("files", Json::array())) {
        const std::string path = file.value("filepath", "");
        if (path.starts_with(inside)) files[path] = file;
    }
    return files;
}

std::set<std::string> paths_of(const std::map<std::string, Json>& files) {
    std::set<std::string> paths;
    for (const auto& [path, file] : files) paths.insert(path);
    return paths;
}

// SIGTERM to the launcher: it exits 0 once every process of the prefix ended.
void stop_by_sigterm(InstalledSystem& system) {
    const auto sent = Clock::now();
    ::kill(system.launcher().pid(), SIGTERM);
    const auto end = system.wait_for_launcher_end();
    report_seconds("SIGTERM to the launcher's exit", seconds_since(sent));
    EXPECT_EQ(end.status, 0) << system.launcher().error_text();
    EXPECT_TRUE(end.left.empty()) << listing(end.left);
}

// The launcher and its tree up; with the real API also its first answer.
ProcessTree start_system(InstalledSystem& system) {
    system.write_config(kConfig);
    ChildRun& launcher = system.start();
    std::optional<ProcessTree> tree = system.wait_for_tree();
    if (!tree) {
        throw std::runtime_error("the process tree did not come up: " + launcher.error_text());
    }
    report_seconds("launcher start to all four processes running",
                   seconds_since(system.started_at()));
    const char* figure = "launcher start to the first 200 of /api/health";
    if (!system.is_real("brimlow-api")) {
        report(figure, "not measurable yet: " + system.missing("brimlow-api"));
        return *tree;
    }
    const std::optional<HttpAnswer> health = system.wait_for_health();
    if (!health) throw std::runtime_error("the API did not answer: " + launcher.error_text());
    if (health->status == 200) {
        report_seconds(figure, seconds_since(system.started_at()));
    } else {
        report(figure, "not measurable yet: GET /api/health is not built yet");
    }
    return *tree;
}

TEST(System, StartsTheTreeWithTheLaunchersSettingsAndSigtermEndsEveryProcess) {
    InstalledSystem system;
    const ProcessTree tree = start_system(system);
    ChildRun& launcher = system.launcher();

    // brimlow-core is the launcher's child; it and each of its children lead
    // a process group of their own.
    EXPECT_EQ(tree.core.parent, launcher.pid());
    EXPECT_EQ(tree.core.group, tree.core.pid);
    EXPECT_NE(::getpgid(launcher.pid()), tree.core.pid);
    for (const auto& [name, child] : tree.children) EXPECT_EQ(child.group, child.pid) << name;

    // The launcher's arguments, folder and environment reached the tree.
    EXPECT_EQ(proc_entries(tree.core.pid, "cmdline"),
              (std::vector<std::string>{(system.prefix() / "brimlow").string(), "--port",
                                        std::to_string(system.port()), "--no-browser"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(tree.core.pid) + "/cwd"), system.prefix());
    std::vector<PrefixProcess> all = {tree.core};
    for (const auto& [name, child] : tree.children) all.push_back(child);
    for (const auto& process : all) {
        const auto environment = proc_entries(process.pid, "environ");
        const auto has = [&](const std::string& entry) {
            return std::count(environment.begin(), environment.end(), entry) == 1;
        };
        EXPECT_TRUE(has("BRIMLOW_DATA_DIR=" + system.data().string())) << process.program;
        EXPECT_TRUE(std::any_of(environment.begin(), environment.end(), [&](const auto& entry) {
            return entry.starts_with("PATH=" + system.app().string() + ":");
        })) << process.program;
    }

    stop_by_sigterm(system);
    const std::string core_log = system.core_log();
    for (const char* name : {"api", "scanner", "watcher"}) {
        EXPECT_NE(core_log.find("[" + std::string(name) + "] stopped gracefully"),
                  std::string::npos)
            << core_log;
    }
}

// A launcher killed outright cannot pass a stop on; its supervisor notices
// its end and stops the tree as on SIGTERM.
TEST(System, AKilledLauncherTakesTheTreeWithIt) {
    InstalledSystem system;
    start_system(system);
    ::kill(system.launcher().pid(), SIGKILL);
    // Leftovers are killed at the deadline, so a fault fails, never hangs.
    const auto left = system.wait_for_prefix_end();
    EXPECT_TRUE(left.empty()) << listing(left);
    EXPECT_EQ(system.launcher().wait_exit(), -SIGKILL);
}

TEST(System, WithoutTheSupervisorTheLauncherExitsWithOneAndSaysWhy) {
    InstalledSystem system;
    fs::remove(system.app() / "brimlow-core");
    ChildRun& launcher = system.start();
    const auto end = system.wait_for_launcher_end();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(launcher.error_text(), kFailureLines);
    EXPECT_TRUE(end.left.empty()) << listing(end.left);
}

TEST(System, AKilledScannerIsRestartedAndTheNextScanWorks) {
    InstalledSystem system;
    const ProcessTree tree = start_system(system);
    // What the build lacks for the checks through the API; empty when nothing.
    std::string not_served;
    if (!system.is_real("brimlow-api")) {
        not_served = system.missing("brimlow-api");
    } else {
        const auto probe = http_get(system.port(), "/api/debug/metrics");
        ASSERT_TRUE(probe) << "no answer from the API";
        if (route_missing(*probe)) not_served = "GET /api/debug/metrics is not built yet";
    }
    const PrefixProcess scanner = tree.children.at("brimlow-scanner");
    ASSERT_EQ(::kill(scanner.pid, SIGKILL), 0);

    std::vector<std::string> statuses;
    if (not_served.empty()) {
        poll_until([&] { return http_get(system.port(), "/api/debug/metrics"); },
                   [&](const HttpAnswer& answer) {
                       const Json body = answer.json();
                       if (answer.status != 200 || !body.is_object()) return false;
                       const std::string status =
                           body.value(Json::json_pointer("/supervisor_status/scanner/status"), "");
                       if (statuses.empty() || statuses.back() != status) {
                           statuses.push_back(status);
                       }
                       return statuses.back() == "running" &&
                              std::count(statuses.begin(), statuses.end(), "crashed") > 0;
                   });
    }

    // A new scanner, again brimlow-core's child leading its own group.
    std::optional<ProcessTree> after;
    for (auto end = Clock::now() + kDeadline; Clock::now() < end;) {
        after = system.wait_for_tree();
        if (after && after->children.at("brimlow-scanner").pid != scanner.pid) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(after);
    const PrefixProcess restarted = after->children.at("brimlow-scanner");
    EXPECT_NE(restarted.pid, scanner.pid);
    EXPECT_EQ(restarted.parent, tree.core.pid);
    EXPECT_EQ(restarted.group, restarted.pid);
    const std::string core_log = system.core_log();
    EXPECT_NE(core_log.find("[scanner] exited code="), std::string::npos) << core_log;
    EXPECT_NE(core_log.find("[scanner] restarting in"), std::string::npos) << core_log;
    if (!not_served.empty()) {
        stop_by_sigterm(system);
        GTEST_SKIP() << not_served
                     << ": the supervisor status of the debug metrics and the next scan "
                        "through the API are not checked";
    }
    // The first look may come before or after the supervisor saw the crash.
    statuses.erase(statuses.begin(), std::find(statuses.begin(), statuses.end(), "crashed"));
    EXPECT_EQ(statuses, (std::vector<std::string>{"crashed", "running"}));

    // The next scan: a newly added library folder is scanned by the new scanner.
    const fs::path folder = system.outside("Nach dem Absturz");
    fs::create_directories(folder);
    fs::copy_file(fs::path(BRIMLOW_TEST_DATA) / "real" / "box.stl", folder / "box.stl");
    const auto added =
        http_post(system.port(), "/api/library/folders/add", {{"path", folder.string()}});
    SKIP_UNLESS_SERVED(added, "POST /api/library/folders/add");
    ASSERT_EQ(added->status, 200) << added->body;
    const auto files = poll_until(
        [&] { return http_get(system.port(), "/api/files"); },
        [&](const HttpAnswer& answer) { return files_below(answer, folder).size() == 1; });
    SKIP_UNLESS_SERVED(files, "GET /api/files");
    EXPECT_EQ(paths_of(files_below(*files, folder)), model_files(folder));
    stop_by_sigterm(system);
}

// The lines of one debug channel, for the message of a failed check.
std::string debug_lines(int port, const std::string& channel) {
    const auto answer = http_get(port, "/api/debug/logs/" + channel + "/snapshot");
    return channel + ": " + (answer ? answer->body : std::string("(not served)")) + "\n";
}

TEST(System, ScansALibraryFolderAndFollowsItsChanges) {
    InstalledSystem system;
    if (!system.is_real("brimlow-api")) GTEST_SKIP() << system.missing("brimlow-api");
    start_system(system);
    const int port = system.port();
    const fs::path folder = system.outside("Bibliothek Zahnräder");
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", folder);

    const auto added = http_post(port, "/api/library/folders/add", {{"path", folder.string()}});
    SKIP_UNLESS_SERVED(added, "POST /api/library/folders/add");
    ASSERT_EQ(added->status, 200) << added->body;
    const auto progress =
        poll_until([&] { return http_get(port, "/api/scan/progress"); }, run_over);
    SKIP_UNLESS_SERVED(progress, "GET /api/scan/progress");
    ASSERT_TRUE(run_over(*progress)) << progress->body;
    EXPECT_EQ(progress->json()["processed"], progress->json()["total_files"]) << progress->body;

    // Model files only: the plain G-code file gets no row.
    const auto listed = http_get(port, "/api/files");
    SKIP_UNLESS_SERVED(listed, "GET /api/files");
    const auto files = files_below(*listed, folder);
    EXPECT_EQ(paths_of(files), model_files(folder));
    EXPECT_EQ(files.size(), 8u);
    for (const auto& [path, file] : files) {
        const Json url = file.value("thumbnail", Json());
        ASSERT_TRUE(url.is_string()) << path;
        const auto thumbnail = http_get(port, url.get<std::string>());
        SKIP_UNLESS_SERVED(thumbnail, "GET /api/thumbnails/{filename}");
        EXPECT_EQ(thumbnail->status, 200) << path;
        EXPECT_EQ(thumbnail->content_type, "image/png") << path;
        EXPECT_TRUE(thumbnail->body.starts_with("\x89PNG\r\n\x1a\n")) << path;
    }

    if (!system.is_real("brimlow-watcher")) GTEST_SKIP() << system.missing("brimlow-watcher");
    // The watcher at work: no rescan is asked for.
    const fs::path added_file = folder / "Später hinzugefügt.stl";
    fs::copy_file(folder / "box.stl", added_file);
    const auto with_file = poll_until(
        [&] { return http_get(port, "/api/files"); },
        [&](const HttpAnswer& answer) { return files_below(answer, folder).count(added_file); });
    ASSERT_TRUE(with_file && files_below(*with_file, folder).count(added_file))
        << "the watcher did not bring in " << added_file << "\n"
        << debug_lines(port, "watcher") << debug_lines(port, "scanner");
    fs::remove(added_file);
    const auto without_file = poll_until(
        [&] { return http_get(port, "/api/files"); },
        [&](const HttpAnswer& answer) { return !files_below(answer, folder).count(added_file); });
    ASSERT_TRUE(without_file && !files_below(*without_file, folder).count(added_file))
        << "the watcher did not take out " << added_file << "\n"
        << debug_lines(port, "watcher") << debug_lines(port, "scanner");
    stop_by_sigterm(system);
}

// The processes all start at once: the scanner and the watcher must neither
// set up the schema in the damaged file nor crash while the API moves it.
TEST(System, ADamagedDatabaseIsMovedAsideAndTheLibraryScannedAgain) {
    InstalledSystem system;
    if (!system.is_real("brimlow-api")) GTEST_SKIP() << system.missing("brimlow-api");
    const fs::path folder = system.outside("Bibliothek");
    copy_folder(fs::path(BRIMLOW_TEST_DATA) / "real", folder);
    Json config = kConfig;
    config["setup_complete"] = true;
    config["library_folders"] = {
        {{"path", folder.string()}, {"name", "Bibliothek"}, {"enabled", true}}};
    system.write_config(config);
    std::string damaged(256 * 1024, '\0');
    for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 131 % 253);
    {
        std::ofstream db(system.data() / "db" / "stl_index.db", std::ios::binary);
        db << damaged;
    }

    system.start();
    const std::optional<HttpAnswer> health = system.wait_for_health();
    ASSERT_TRUE(health && health->status == 200) << system.launcher().error_text();
    const Json rebuilt = health->json().value("database_rebuilt", Json());
    ASSERT_TRUE(rebuilt.is_object()) << health->body;
    const fs::path moved = rebuilt["moved_to"].get<std::string>();
    const auto files = poll_until(
        [&] { return http_get(system.port(), "/api/files"); },
        [&](const HttpAnswer& answer) { return files_below(answer, folder).size() == 8; });
    ASSERT_TRUE(files);
    EXPECT_EQ(paths_of(files_below(*files, folder)), model_files(folder));
    std::ifstream old_file(moved, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(old_file), {}) == damaged)
        << "the damaged file was written to";
    const std::string core_log = system.core_log();
    for (const char* child : {"api", "scanner", "watcher"}) {
        EXPECT_EQ(core_log.find("[" + std::string(child) + "] exited"), std::string::npos)
            << core_log;
    }
    stop_by_sigterm(system);
}

TEST(System, TheShutdownRouteEndsEveryProcess) {
    InstalledSystem system;
    if (!system.is_real("brimlow-api")) GTEST_SKIP() << system.missing("brimlow-api");
    start_system(system);
    const auto sent = Clock::now();
    const auto answer = http_post(system.port(), "/api/shutdown", Json::object());
    SKIP_UNLESS_SERVED(answer, "POST /api/shutdown");
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto end = system.wait_for_launcher_end();
    report_seconds("POST /api/shutdown to the launcher's exit", seconds_since(sent));
    EXPECT_EQ(end.status, 0) << system.launcher().error_text();
    EXPECT_TRUE(end.left.empty()) << listing(end.left);
}

// Once `text` is in the installation's supervisor log; false at the deadline.
bool wait_for_core_log(const InstalledSystem& system, const std::string& text) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
        if (system.core_log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A second installation on a port the first serves never takes its
// requests: its API says "ready", cannot bind and ends with status 1.
TEST(System, ASecondInstallationOnTheSamePortLeavesEveryRequestToTheFirst) {
    InstalledSystem first;
    if (!first.is_real("brimlow-api")) GTEST_SKIP() << first.missing("brimlow-api");
    InstalledSystem second;
    const fs::path first_library = first.outside("Bibliothek eins");
    const fs::path second_library = second.outside("Bibliothek zwei");
    fs::create_directories(first_library);
    fs::create_directories(second_library);
    first.write_config({{"setup_complete", true}, {"library_folders", {first_library.string()}}});
    second.write_config({{"setup_complete", true}, {"library_folders", {second_library.string()}}});
    first.start();
    ASSERT_TRUE(first.wait_for_health()) << first.launcher().error_text();
    second.start(first.port());
    ASSERT_TRUE(wait_for_core_log(second, "[api] exited code=1")) << second.core_log();
    EXPECT_NE(second.core_log().find("[api:stderr] ERROR: could not bind"), std::string::npos)
        << second.core_log();

    for (int request = 0; request < 20; ++request) {
        const auto answer = http_get(first.port(), "/api/library/folders");
        ASSERT_TRUE(answer) << request;
        EXPECT_NE(answer->body.find(first_library.string()), std::string::npos) << answer->body;
        EXPECT_EQ(answer->body.find(second_library.string()), std::string::npos) << answer->body;
    }
    stop_by_sigterm(first);
    ::kill(second.launcher().pid(), SIGTERM);
    EXPECT_EQ(second.wait_for_launcher_end().status, 0) << second.launcher().error_text();
}

// The same installation started twice: the second start refuses before it
// starts anything, and the first runs on and ends on its shutdown route.
TEST(System, ASecondStartOnTheSameDataFolderRefusesAndTheFirstRunsOn) {
    InstalledSystem system;
    if (!system.is_real("brimlow-api")) GTEST_SKIP() << system.missing("brimlow-api");
    const ProcessTree tree = start_system(system);
    const std::unique_ptr<ChildRun> again = system.start_another();
    EXPECT_EQ(again->wait_exit(), 1);
    EXPECT_EQ(again->error_text(), "brimlow-core: the data folder " + system.data().string() +
                                       " is in use by a running Brimlow; not started\n");

    const auto running = processes_under(system.prefix());
    EXPECT_EQ(running.size(), 5u) << listing(running);  // the launcher, the core, three children
    const auto now = system.wait_for_tree();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->core.pid, tree.core.pid);
    const auto answer = http_post(system.port(), "/api/shutdown", Json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto end = system.wait_for_launcher_end();
    EXPECT_EQ(end.status, 0) << system.launcher().error_text();
    EXPECT_TRUE(end.left.empty()) << listing(end.left);
}

// The kernel ends the hold on the data folder with its holder: a start after
// a kill -9 of brimlow-core comes up.
TEST(System, AStartAfterTheHolderWasKilledOutrightComesUp) {
    InstalledSystem system;
    const ProcessTree tree = start_system(system);
    ::kill(tree.core.pid, SIGKILL);
    system.wait_for_launcher_end();
    system.start();
    const auto again = system.wait_for_tree();
    ASSERT_TRUE(again) << system.launcher().error_text();
    EXPECT_NE(again->core.pid, tree.core.pid);
    EXPECT_EQ(system.launcher().error_text().find("in use"), std::string::npos);
    stop_by_sigterm(system);
}

}  // namespace
}  // namespace e2e
