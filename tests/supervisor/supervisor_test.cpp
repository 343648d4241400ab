// The supervisor with stand-in children (tests/supervisor/fake_child) that
// log what they receive and send what their scripts say.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/ipc/ipc_test_support.h"
#include "platform/process.h"
#include "supervisor/outbox.h"
#include "support/start_option_cases.h"

// POSIX leaves this declaration to the program. posix_spawn gets it further down, so the real
// program runs in the test's own environment.
extern char** environ;

namespace supervisor {
namespace {

using core::ipc::Json;
using ipc_test::LogCapture;
using ipc_test::wait_until;
using test_support::TempFolder;
using namespace std::chrono_literals;

// These names form the link and file names in ChildFolder and are also the service names in the
// status messages. A fourth one would need the count in kApiWaitsForAll and the count of graceful
// stops below to grow with it.
const char* const kNames[] = {"api", "scanner", "watcher"};

// A folder with the three stand-ins and their scripts.
class ChildFolder {
  public:
    ChildFolder() {
        for (const char* name : kNames) {
            std::filesystem::create_symlink(BRIMLOW_FAKE_CHILD,
                                            path() / ("brimlow-" + std::string(name)));
        }
    }

    const std::filesystem::path& path() const { return dir_.path(); }

    // Runs count from 1: the script of the scanner's second start is "scanner.script.2". A run
    // without a script is fine and is expected to become "running", as the restart tests rely on.
    // Write the script before the run it is for can start.
    void script(const std::string& name, int run, const std::string& steps) {
        test_support::write_file(path() / (name + ".script." + std::to_string(run)), steps);
    }

    // Reads the whole log anew on each call, over all runs of that child, so a restarted child's
    // messages follow those of the run before it. As long as there is no log, the stream fails to
    // open and the result is empty, which lets the waits below begin before a child is up.
    std::vector<Json> received(const std::string& name) const {
        std::vector<Json> messages;
        std::ifstream in(path() / (name + ".received"));
        for (std::string line; std::getline(in, line);) messages.push_back(Json::parse(line));
        return messages;
    }

    // The received messages whose "evt" is one of `kinds` (all when empty).
    std::vector<Json> received_events(const std::string& name,
                                      const std::vector<std::string>& kinds) const {
        std::vector<Json> found;
        for (const Json& message : received(name)) {
            // Commands carry "cmd" and no "evt". The default turns them into an empty string
            // instead of an exception.
            std::string evt = message.value("evt", "");
            if (std::find(kinds.begin(), kinds.end(), evt) != kinds.end()) found.push_back(message);
        }
        return found;
    }

    // One line per start: "<pid> <BRIMLOW_RESTARTED or ->".
    std::vector<std::string> starts(const std::string& name) const {
        // The size is the number of starts so far, and an empty list means the child never logged
        // one. Tests tell restarts from this rather than from the status messages.
        std::vector<std::string> lines;
        std::ifstream in(path() / (name + ".starts"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The condition is given the full history at each poll, not just what is new, so it should
    // describe a state that lasts. Returns false when the wait gives up, hence the ASSERT_TRUE
    // around most calls.
    bool wait_received(const std::string& name,
                       const std::function<bool(const std::vector<Json>&)>& done) {
        return wait_until([&] { return done(received(name)); });
    }

  private:
    // Tests declare the folder before the Supervisor, so the supervisor is destroyed first and its
    // children do not lose their files while they run.
    TempFolder dir_;
};

// The length of a "second" of the children's handles. A quick one lets
// restart delays pass at once, but its stop time-out of five "seconds" may run
// out before a stand-in on a busy machine has read "shutdown": tests that look
// at the stop itself take the patient one, under which a stand-in answers in
// time even on one busy core under the sanitizers.
constexpr std::chrono::milliseconds kQuickSecond = 20ms;
// The stop time-out of five "seconds" is 30 s here against 100 ms with the quick one. It is an
// upper limit: a child that answers "shutdown" does not use it up.
constexpr std::chrono::milliseconds kPatientSecond = 6s;

// Everything not set here keeps the supervisor's own defaults, so the back-off under test is the
// real one and just its unit of time shrinks.
SupervisorOptions options_for(const ChildFolder& folder,
                              std::chrono::milliseconds second = kQuickSecond) {
    SupervisorOptions options;
    options.child_dir = folder.path();
    options.api_args = {"--port", "8776"};
    options.child_options.second = second;
    return options;
}

// Ends each message with a newline, so dump(a) + dump(b) equals the dump of both lists joined.
// Comparing text checks order and number at once, and a failed test prints readable lines.
std::string dump(const std::vector<Json>& messages) {
    std::string text;
    for (const Json& message : messages) text += message.dump() + "\n";
    return text;
}

// Counts reports over the whole history, not the present state: a scanner that ran, crashed and
// came back has "running" 2 and "crashed" 1.
std::size_t count_status(const std::vector<Json>& messages, const std::string& service,
                         const std::string& status) {
    return std::count_if(messages.begin(), messages.end(), [&](const Json& m) {
        return m.value("evt", "") == "service_status" && m.value("service", "") == service &&
               m.value("status", "") == status;
    });
}

// Stays null when no such message came. Indexing a null value yields null again, so the caller's
// comparison fails with a readable message instead of throwing. Call it after stop_all(), when no
// newer status can follow.
Json last_supervisor_status(const ChildFolder& folder) {
    Json last;
    for (const Json& m : folder.received("api")) {
        if (m.value("evt", "") == "supervisor_status") last = m;
    }
    return last;
}

// One "running" report for each of the three services, the API itself included. Script steps after
// this line act when all three are up, so a relayed command does not meet a child that is still
// starting.
const char* kApiWaitsForAll = "ready\nawait evt=service_status 3\n";

TEST(Supervisor, RelaysEveryRowOfTheChannelTableInOrder) {
    ChildFolder folder;
    // The cancel with an empty folder and the heartbeat have no counterpart in the expected lists
    // below: neither may reach the scanner or the watcher.
    folder.script("api", 1,
                  std::string(kApiWaitsForAll) +
                      "{\"evt\": \"set_gcode_folders\", \"folders\": [\"/g/Downloads\", "
                      "\"/g/Zahnräder\"], \"enabled\": true}\n"
                      "{\"evt\": \"scan_request\", \"folder\": \"/lib/a\"}\n"
                      "{\"evt\": \"scan_request\", \"folders\": [\"/lib/a\", \"/lib/b\"]}\n"
                      "{\"evt\": \"cancel_scan\", \"folder\": \"/lib/a\"}\n"
                      "{\"evt\": \"cancel_scan\", \"folder\": \"\"}\n"
                      "{\"evt\": \"config_changed\"}\n"
                      "{\"evt\": \"watcher_lock_paths\", \"paths\": [\"/lib/a/x.stl\"]}\n"
                      "{\"evt\": \"watcher_unlock_paths\", \"paths\": [\"/lib/a/x.stl\"]}\n"
                      "{\"evt\": \"heartbeat\"}\n");
    // The "paused" status is there to be held back. The test collects "status" events at the API,
    // and the expected list from the scanner has none.
    folder.script(
        "scanner", 1,
        "ready\nawait cmd=config_changed\n"
        "{\"evt\": \"progress\", \"running\": true, \"phase\": \"processing\", \"processed\": 1}\n"
        "{\"evt\": \"log\", \"channel\": \"scanner\", \"level\": \"info\", \"msg\": \"  📋 "
        "Queued\"}\n"
        "{\"evt\": \"status\", \"state\": \"paused\"}\n"
        "{\"evt\": \"scan_complete\"}\n");
    // Waiting for unlock_paths fixes the order of the scanner's list: the API sends config_changed
    // before it, so the scan of /lib/c that file_changed sets off comes after the scanner's
    // config_changed.
    folder.script(
        "watcher", 1,
        "ready\nawait cmd=unlock_paths\n"
        "{\"evt\": \"status\", \"state\": \"watching\"}\n"
        "{\"evt\": \"file_changed\", \"folders\": [\"/lib/c\"]}\n"
        "{\"evt\": \"gcode_detected\", \"path\": \"/g/Benchy.gcode\"}\n"
        "{\"evt\": \"log\", \"channel\": \"watcher\", \"level\": \"info\", \"msg\": \"w\"}\n");
    Supervisor supervisor(options_for(folder, kPatientSecond));
    supervisor.start();

    // The last entry does not stem from the API: it is the watcher's file_changed, turned into a
    // scan command.
    std::vector<Json> scanner_expected = {
        Json{{"cmd", "scan"}, {"folder", "/lib/a"}},
        Json{{"cmd", "scan"}, {"folders", {"/lib/a", "/lib/b"}}},
        Json{{"cmd", "cancel"}, {"folder", "/lib/a"}},
        Json{{"cmd", "config_changed"}},
        Json{{"cmd", "scan"}, {"folders", {"/lib/c"}}},
    };
    std::vector<Json> watcher_expected = {
        Json{{"cmd", "set_gcode_folders"},
             {"folders", {"/g/Downloads", "/g/Zahnräder"}},
             {"enabled", true}},
        Json{{"cmd", "config_changed"}},
        Json{{"cmd", "lock_paths"}, {"paths", {"/lib/a/x.stl"}}},
        Json{{"cmd", "unlock_paths"}, {"paths", {"/lib/a/x.stl"}}},
    };
    std::vector<std::string> relayed = {"progress", "log", "scan_complete", "status",
                                        "gcode_detected"};
    ASSERT_TRUE(folder.wait_received("scanner",
                                     [&](auto& m) { return m.size() >= scanner_expected.size(); }));
    // Six are due: progress, log and scan_complete from the scanner, and status, gcode_detected
    // and log from the watcher. A seventh that slips through shows up in the comparisons after the
    // stop.
    ASSERT_TRUE(folder.wait_received(
        "api", [&](auto&) { return folder.received_events("api", relayed).size() >= 6; }));
    supervisor.stop_all();

    // The "shutdown" has to be the last line and come once, with nothing relayed after it.
    EXPECT_EQ(dump(folder.received("scanner")),
              dump(scanner_expected) + dump({Json{{"cmd", "shutdown"}}}));
    EXPECT_EQ(dump(folder.received("watcher")),
              dump(watcher_expected) + dump({Json{{"cmd", "shutdown"}}}));

    // Two children write at the same time, so their messages interleave at the API in no fixed
    // order. Each child's own order is fixed, so the list is split by sender before it is
    // compared.
    std::vector<Json> to_api = folder.received_events("api", relayed);
    std::vector<Json> from_scanner, from_watcher;
    for (const Json& m : to_api) {
        // The sender shows in a different place by kind: "source" in a status, "channel" in a log
        // line, and gcode_detected comes from the watcher alone.
        bool watcher = m.value("source", "") == "watcher" || m.value("channel", "") == "watcher" ||
                       m.value("evt", "") == "gcode_detected";
        (watcher ? from_watcher : from_scanner).push_back(m);
    }
    EXPECT_EQ(
        dump(from_scanner),
        dump(
            {Json{
                 {"evt", "progress"}, {"running", true}, {"phase", "processing"}, {"processed", 1}},
             Json{{"evt", "log"}, {"channel", "scanner"}, {"level", "info"}, {"msg", "  📋 Queued"}},
             Json{{"evt", "scan_complete"}}}));
    // The watcher's status arrives with a "source" that its script did not send: the supervisor
    // adds it. The other two pass unchanged.
    EXPECT_EQ(
        dump(from_watcher),
        dump({Json{{"evt", "status"}, {"state", "watching"}, {"source", "watcher"}},
              Json{{"evt", "gcode_detected"}, {"path", "/g/Benchy.gcode"}},
              Json{{"evt", "log"}, {"channel", "watcher"}, {"level", "info"}, {"msg", "w"}}}));
    std::vector<Json> api_received = folder.received("api");
    for (const char* name : kNames)
        EXPECT_EQ(count_status(api_received, name, "running"), 1u) << name;
    EXPECT_EQ(folder.starts("api").size(), 1u);
}

TEST(Supervisor, ACrashIsReportedAndTheChildRestartedWithTheBackOff) {
    LogCapture log;
    ChildFolder folder;
    // The exit code is an odd value on purpose of the check below: it has to come through to the
    // last status as it is.
    folder.script("scanner", 1, "ready\nexit 3\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    // The second "running" is that of the new scanner, so the crash, the delay and the restart all
    // lie behind once this holds.
    ASSERT_TRUE(folder.wait_received(
        "api", [&](auto& m) { return count_status(m, "scanner", "running") == 2; }));
    supervisor.stop_all();
    std::vector<Json> api = folder.received("api");
    EXPECT_EQ(count_status(api, "scanner", "crashed"), 1u);
    EXPECT_EQ(folder.starts("scanner").size(), 2u);
    // The log speaks in nominal seconds: this "1s" lasts 20 ms under the quick second.
    EXPECT_EQ(log.count("[scanner] restarting in 1s..."), 1u);
    // The last status tells of the restart.
    Json last_status = last_supervisor_status(folder);
    EXPECT_EQ(last_status["processes"]["scanner"]["restarts"], 1);
    EXPECT_EQ(last_status["processes"]["scanner"]["exit_code"], 3);
    EXPECT_EQ(last_status["processes"]["scanner"]["status"], "running");
}

// "ready" alone is no good start: a child that ends right after it (an API
// that cannot bind its port) waits longer each time, one that ran steadily
// after it waits the first delay again.
TEST(Supervisor, TheDelayFallsBackOnlyAfterASteadyRunPastReady) {
    LogCapture log;
    ChildFolder folder;
    // Six starts in all: runs 1, 2, 3 and 5 end right after "ready", run 4 lasts until the test
    // ends it, and run 6 has no script and stays up.
    for (int run : {1, 2, 3, 5}) folder.script("scanner", run, "ready\nexit 3\n");
    folder.script("scanner", 4, "ready\nawait cmd=end\nexit 3\n");
    // Five of these "seconds" make a steady run: far longer than a stand-in
    // on a busy machine takes to end after its "ready".
    constexpr auto second = 400ms;
    Supervisor supervisor(options_for(folder, second));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received("api", [&](auto& m) {
        return count_status(m, "scanner", "running") == 4;
    })) << log.text();
    // The fourth start runs past a steady run's length before it ends.
    std::this_thread::sleep_for(6 * second);
    // Goes straight to the child's handle, as "end" is a word of this script and no event is
    // relayed as it. By now run 4 has lasted at least 2.4 s, past the steady length of 5 x 400 ms
    // = 2 s.
    ASSERT_TRUE(supervisor.child("scanner").send(Json{{"cmd", "end"}}));
    ASSERT_TRUE(folder.wait_received("api", [&](auto& m) {
        return count_status(m, "scanner", "running") == 6;
    })) << log.text();
    supervisor.stop_all();
    // Runs 1 to 3 are short, so the delay doubles: 1, 2, 4. Run 4 was steady, so the delay after
    // it is 1 again. Run 5 is short and gets 2. Five delays lead to the six starts.
    const std::vector<std::string> delays = log.matching("[scanner] restarting in");
    EXPECT_EQ(delays, (std::vector<std::string>{"INFO ipc: [scanner] restarting in 1s...",
                                                "INFO ipc: [scanner] restarting in 2s...",
                                                "INFO ipc: [scanner] restarting in 4s...",
                                                "INFO ipc: [scanner] restarting in 1s...",
                                                "INFO ipc: [scanner] restarting in 2s..."}))
        << log.text();
}

TEST(Supervisor, AFatalErrorStopsTheRestartsAndShowsInTheStatus) {
    LogCapture log;
    ChildFolder folder;
    // The scanner never says "ready". The "fatal" flag in its error, not the exit code, is what
    // rules out a restart: other tests exit with 1 and are restarted.
    folder.script("scanner", 1,
                  "{\"evt\": \"error\", \"msg\": \"trirender fehlt\", \"fatal\": true}\nexit 1\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received(
        "api", [&](auto& m) { return count_status(m, "scanner", "crashed") == 1; }));
    std::this_thread::sleep_for(200ms);  // ten restart delays of this supervisor
    // Gets status messages still waiting in the queues out to the API before the stop, so that the
    // last one logged is the one to look at.
    supervisor.flush_outboxes();
    supervisor.stop_all();
    EXPECT_EQ(folder.starts("scanner").size(), 1u);
    EXPECT_EQ(log.count("restarting"), 0u);
    EXPECT_EQ(log.count("ERROR ipc: [scanner] fatal error, not restarted: trirender fehlt"), 1u);
    Json last_status = last_supervisor_status(folder);
    // The service_status event says "crashed" for this end, while the overall status says
    // "failed", the state without a restart to come.
    EXPECT_EQ(last_status["processes"]["scanner"]["status"], "failed");
    EXPECT_EQ(last_status["processes"]["scanner"]["error"], "trirender fehlt");
}

TEST(Supervisor, TheGcodeFoldersReachEveryNewlyReadyWatcher) {
    ChildFolder folder;
    folder.script(
        "api", 1,
        std::string(kApiWaitsForAll) +
            "{\"evt\": \"set_gcode_folders\", \"folders\": [\"/g\"], \"enabled\": true}\n");
    // The first watcher ends once it has the folders. The API sends them a single time, so the
    // second watcher can get them just from what the supervisor has kept.
    folder.script("watcher", 1, "ready\nawait cmd=set_gcode_folders\nexit 1\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received("watcher", [](auto& m) { return m.size() >= 2; }));
    supervisor.stop_all();
    Json expected{{"cmd", "set_gcode_folders"}, {"folders", {"/g"}}, {"enabled", true}};
    std::vector<Json> watcher = folder.received("watcher");
    // The log runs on over both starts: entry 0 was read by the first watcher, entry 1 by its
    // successor.
    EXPECT_EQ(watcher[0], expected);
    EXPECT_EQ(watcher[1], expected);
    EXPECT_EQ(folder.starts("watcher").size(), 2u);
}

TEST(Supervisor, RestartRequestedStartsOneNewApiMarkedAsRestarted) {
    LogCapture log;
    ChildFolder folder;
    // The exit code 0 follows a request, so the supervisor has to treat this end as planned: a new
    // start, but no report of an exit.
    folder.script("api", 1, "ready\n{\"evt\": \"restart_requested\"}\nexit 0\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    ASSERT_TRUE(wait_until([&] { return folder.starts("api").size() == 2; }));
    // At least one and not exactly two: the log covers both runs, and the first API may end before
    // it reads the report of its own start.
    ASSERT_TRUE(folder.wait_received(
        "api", [&](auto& m) { return count_status(m, "api", "running") >= 1; }));
    supervisor.stop_all();
    std::vector<std::string> starts = folder.starts("api");
    // Cuts off the pid, which differs from run to run: "4711 -" leaves " -". The mark 1 must
    // appear on the second start and not on the first.
    EXPECT_EQ(starts[0].substr(starts[0].find(' ')), " -");
    EXPECT_EQ(starts[1].substr(starts[1].find(' ')), " 1");
    EXPECT_EQ(log.count("[api] exited"), 0u);
    // The restart concerns the API alone; the scanner keeps its first process.
    EXPECT_EQ(folder.starts("scanner").size(), 1u);
}

// The test does not call stop_all() itself: the API's message sets off the stop, and
// wait_until_stopped() holds the test until it is through. The patient second matters, as a child
// killed at the time-out would not count as stopped gracefully.
TEST(Supervisor, ShutdownRequestedStopsEverythingWithoutCrashReports) {
    LogCapture log;
    ChildFolder folder;
    folder.script("api", 1,
                  std::string(kApiWaitsForAll) + "{\"evt\": \"shutdown_requested\"}\nexit 0\n");
    Supervisor supervisor(options_for(folder, kPatientSecond));
    supervisor.start();
    supervisor.wait_until_stopped();
    for (const char* name : kNames) {
        EXPECT_FALSE(supervisor.child(name).is_alive()) << name << "\n" << log.text();
    }
    EXPECT_EQ(log.count("exited"), 0u) << log.text();
    EXPECT_EQ(log.count("stopped gracefully"), 3u) << log.text();
    EXPECT_EQ(dump(folder.received("scanner")), dump({Json{{"cmd", "shutdown"}}}));
}

// A stop signal that comes before the start: no child may outlive the stop.
TEST(Supervisor, AStartAfterTheStopStartsNothing) {
    ChildFolder folder;
    Supervisor supervisor(options_for(folder, kPatientSecond));
    // The stop has to be remembered although there is nothing to stop yet, so that the start()
    // after it does nothing.
    supervisor.stop_all();
    supervisor.start();
    for (const char* name : kNames) {
        EXPECT_FALSE(supervisor.child(name).is_alive()) << name;
        // Catches what is_alive() cannot: a child that was started, logged its start and has
        // already ended.
        EXPECT_TRUE(folder.starts(name).empty()) << name;
    }
}

// The API asks for its restart while everything stops: no new API.
TEST(Supervisor, ARestartRequestedDuringTheStopStartsNothing) {
    ChildFolder folder;
    folder.script("api", 1, kApiWaitsForAll);
    Supervisor supervisor(options_for(folder, kPatientSecond));
    supervisor.start();
    EXPECT_TRUE(folder.wait_received("api", [](auto& m) {
        return std::all_of(std::begin(kNames), std::end(kNames),
                           [&](const char* name) { return count_status(m, name, "running") == 1; });
    }));
    // stop_all() returns once the children are down, so it needs its own thread for the test to
    // step in halfway.
    std::thread stopper([&] { supervisor.stop_all(); });
    // The scanner's "shutdown": the stop has begun.
    EXPECT_TRUE(folder.wait_received("scanner", [](auto& m) { return !m.empty(); }));
    // Handed over directly, as if the API had sent it, which places the request inside the stop
    // without depending on the timing of a script.
    supervisor.on_message("api", Json{{"evt", "restart_requested"}});
    stopper.join();
    EXPECT_EQ(folder.starts("api").size(), 1u);
    for (const char* name : kNames) EXPECT_FALSE(supervisor.child(name).is_alive()) << name;
}

// The API ended and waits for its restart while everything stops: the
// watcher's stop (a watcher that ignores "shutdown" takes the whole time-out)
// outlasts the restart delay, and still no new API starts.
TEST(Supervisor, AStopDuringTheRestartDelayStartsNothing) {
    LogCapture log;
    ChildFolder folder;
    // The API ends once the watcher, which ignores "shutdown" from the start, is ready.
    folder.script("api", 1, "ready\nawait service=watcher\nexit 1\n");
    // "ignore-shutdown" stands before "ready", so there is no moment at which a ready watcher
    // would still obey. Its stop then takes the full 5 s, while the API's restart falls due after
    // 1 s.
    folder.script("watcher", 1, "ignore-shutdown\nready\n");
    Supervisor supervisor(options_for(folder, 1s));
    supervisor.start();
    // This line marks the beginning of the delay, the moment at which the stop has to fall.
    ASSERT_TRUE(log.wait_for_count("[api] restarting in 1s...", 1)) << log.text();
    // A restart before the stop began is none of this test's business.
    const std::size_t api_starts = folder.starts("api").size();
    supervisor.stop_all();
    EXPECT_EQ(folder.starts("api").size(), api_starts) << log.text();
    // A kill line here would mean that an API was alive during the stop and had to be ended by
    // force.
    EXPECT_EQ(log.count("[api] kill after"), 0u) << log.text();
    for (const char* name : kNames) EXPECT_FALSE(supervisor.child(name).is_alive()) << name;
}

// The scan folders of the "scan" commands a child received, in order.
std::vector<std::string> scanned_folders(const std::vector<Json>& received) {
    // Flattens both forms of the command: a "folder" of /a followed by "folders" of /a and /b
    // gives /a, /a, /b. Repeats are kept, so a scan asked for twice is noticed.
    std::vector<std::string> folders;
    for (const Json& m : received) {
        if (m.value("cmd", "") != "scan") continue;
        // The check has to come first: the message is const, and indexing a const object with an
        // absent key is undefined.
        if (m.contains("folder")) folders.push_back(m["folder"]);
        for (const Json& folder : m.value("folders", Json::array())) folders.push_back(folder);
    }
    return folders;
}

// The scanner ends while it scans /lib/a with /lib/b queued: its successor
// is asked for both once it is ready.
TEST(Supervisor, TheScanACrashCutShortIsAskedForAgainOnceTheScannerIsReady) {
    ChildFolder folder;
    // "folder" is the scan in progress and "queue" what waits behind it. The supervisor knows of
    // both just from this message, as no scan was ever requested here.
    folder.script("scanner", 1,
                  "ready\n"
                  "{\"evt\": \"progress\", \"running\": true, \"folder\": \"/lib/a\", "
                  "\"queue\": [\"/lib/b\"]}\n"
                  "exit 9\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received("scanner", [](auto& m) { return !m.empty(); }));
    supervisor.stop_all();
    // The first run received nothing, so this scan is the successor's first line: one command for
    // both folders, the interrupted one in front.
    EXPECT_EQ(dump(folder.received("scanner")),
              dump({Json{{"cmd", "scan"}, {"folders", {"/lib/a", "/lib/b"}}},
                    Json{{"cmd", "shutdown"}}}));
    EXPECT_EQ(folder.starts("scanner").size(), 2u);
}

// A scan asked for while the scanner waits for its restart is delivered to
// the new one; a finished scan is not asked for again.
TEST(Supervisor, AScanAskedForWhileTheScannerIsDownIsDeliveredWhenItIsBack) {
    ChildFolder folder;
    // scan_complete comes before the exit, so /lib/a is no longer open when the scanner ends and
    // must not return.
    folder.script("scanner", 1,
                  "ready\n{\"evt\": \"progress\", \"running\": true, \"folder\": \"/lib/a\"}\n"
                  "{\"evt\": \"scan_complete\"}\nexit 9\n");
    // The API holds its request back until the scanner has had two reports, "running" and then the
    // crash.
    folder.script("api", 1,
                  std::string(kApiWaitsForAll) +
                      "await service=scanner 2\n"
                      "{\"evt\": \"scan_request\", \"folder\": \"/lib/c\"}\n");
    // Restarts wait a whole second: the request comes while none runs.
    Supervisor supervisor(options_for(folder, 1s));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received("scanner", [](auto& m) { return !m.empty(); }));
    supervisor.stop_all();
    // Compares folders instead of whole messages, so it does not matter whether the kept request
    // comes back as "folder" or as "folders".
    EXPECT_EQ(scanned_folders(folder.received("scanner")), std::vector<std::string>{"/lib/c"});
    EXPECT_EQ(folder.starts("scanner").size(), 2u);
}

TEST(Supervisor, MetricsOfEveryChildReachTheApiTogether) {
    ChildFolder folder;
    folder.script("scanner", 1,
                  "ready\n{\"evt\": \"metrics\", \"ram_mb\": 10.5, \"cpu_pct\": 1.0}\n");
    folder.script("watcher", 1,
                  "ready\n{\"evt\": \"metrics\", \"ram_mb\": 20.0, \"cpu_pct\": 0.0}\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    // A process_metrics message may go out when just one child has reported. The wait passes over
    // those until one holds both.
    auto both = [](const std::vector<Json>& messages) {
        for (const Json& m : messages) {
            if (m.value("evt", "") == "process_metrics" && m.contains("scanner") &&
                m.contains("watcher")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(folder.wait_received("api", both));
    supervisor.stop_all();
    for (const Json& m : folder.received("api")) {
        if (m.value("evt", "") != "process_metrics" || !m.contains("watcher") ||
            !m.contains("scanner"))
            continue;
        // The entries are filed under the service's name and hold the two figures without the
        // "evt" they came with.
        EXPECT_EQ(m["scanner"], (Json{{"ram_mb", 10.5}, {"cpu_pct", 1.0}}));
        EXPECT_EQ(m["watcher"], (Json{{"ram_mb", 20.0}, {"cpu_pct", 0.0}}));
        // The API sent no metrics in this test, so it gets no entry, not even an empty one.
        EXPECT_FALSE(m.contains("api"));
    }
}

TEST(Supervisor, AChildThatStopsReadingHoldsUpNoOtherChild) {
    LogCapture log;
    ChildFolder folder;
    // A hundred such lines make about 400 KB, far more than the 64 KB a Linux pipe holds by
    // default, so writing to the stalled watcher must block.
    std::string big_path(4000, 'p');
    std::string api = std::string(kApiWaitsForAll);
    for (int i = 0; i < 100; ++i) {
        api += "{\"evt\": \"watcher_lock_paths\", \"paths\": [\"/" + big_path + "\"]}\n";
    }
    // Stands behind all the lock commands in the same stream. It reaches the scanner just if the
    // supervisor goes on reading the API while the watcher's pipe is full.
    api += "{\"evt\": \"scan_request\", \"folder\": \"/lib/after\"}\n";
    folder.script("api", 1, api);
    folder.script("watcher", 1, "ready\nstall\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received("scanner", [](auto& m) { return !m.empty(); }));
    EXPECT_EQ(folder.received("scanner")[0], (Json{{"cmd", "scan"}, {"folder", "/lib/after"}}));
    EXPECT_LE(folder.received("watcher").size(), 1u);  // stuck in its first command
    supervisor.stop_all();
    // The stalled watcher cannot read "shutdown" either, so its stop ends in a kill. The "5s" are
    // nominal, 100 ms in this test.
    EXPECT_EQ(log.count("[watcher] kill after 5s timeout"), 1u);
}

// Each message brings a "cmd" of its own that would end the receiver if it were passed on. The
// relay has to replace it and still keep the other fields.
TEST(Supervisor, TheRelayedCommandIsTheTablesWhateverCmdTheMessageCarries) {
    ChildFolder folder;
    folder.script(
        "api", 1,
        std::string(kApiWaitsForAll) +
            "{\"evt\": \"scan_request\", \"cmd\": \"shutdown\", \"folder\": \"/lib/a\"}\n"
            "{\"evt\": \"watcher_lock_paths\", \"paths\": [\"/x\"], \"cmd\": \"shutdown\"}\n"
            "{\"evt\": \"config_changed\", \"cmd\": \"shutdown\"}\n");
    Supervisor supervisor(options_for(folder, kPatientSecond));
    supervisor.start();
    // Two each: the scanner gets scan and config_changed, the watcher lock_paths and
    // config_changed. Both have then read every command that could have been a false "shutdown".
    ASSERT_TRUE(folder.wait_received("scanner", [](auto& m) { return m.size() >= 2; }));
    ASSERT_TRUE(folder.wait_received("watcher", [](auto& m) { return m.size() >= 2; }));
    EXPECT_TRUE(supervisor.child("scanner").is_alive());
    supervisor.stop_all();
    EXPECT_EQ(dump(folder.received("scanner")),
              dump({Json{{"cmd", "scan"}, {"folder", "/lib/a"}}, Json{{"cmd", "config_changed"}},
                    Json{{"cmd", "shutdown"}}}));
    EXPECT_EQ(dump(folder.received("watcher")),
              dump({Json{{"cmd", "lock_paths"}, {"paths", {"/x"}}}, Json{{"cmd", "config_changed"}},
                    Json{{"cmd", "shutdown"}}}));
    EXPECT_EQ(folder.starts("scanner").size(), 1u);
}

TEST(Supervisor, ATooDeepOrTooLongLineCostsAWarningAndNothingElse) {
    LogCapture log;
    ChildFolder folder;
    // Both bad lines come before the good one, so the arrival of "after" shows that the reader
    // finds the next line again. The long one is a single byte over the limit, the smallest length
    // that must be skipped.
    folder.script("scanner", 1,
                  "ready\nraw-deep 20000\nraw-long " +
                      std::to_string(core::ipc::kMaxLineBytes + 1) +
                      "\n{\"evt\": \"log\", \"channel\": \"scanner\", \"msg\": \"after\"}\n");
    Supervisor supervisor(options_for(folder));
    supervisor.start();
    ASSERT_TRUE(folder.wait_received(
        "api", [&](auto&) { return !folder.received_events("api", {"log"}).empty(); }));
    supervisor.stop_all();
    // The deep line is a "log" event too, as the warning below shows. Had it been accepted, it
    // would be entry 0 here.
    EXPECT_EQ(folder.received_events("api", {"log"})[0]["msg"], "after");
    EXPECT_EQ(log.count("WARNING ipc: [scanner] invalid JSON: {\"evt\": \"log\""), 1u);
    EXPECT_EQ(log.count("WARNING ipc: [scanner] line longer than 67108864 bytes skipped"), 1u);
    EXPECT_EQ(log.count("exited"), 0u);
    EXPECT_EQ(folder.starts("scanner").size(), 1u);
}

TEST(Outbox, LinesWaitingForASlowChildAreBoundedInBytes) {
    LogCapture log;
    ChildFolder folder;
    folder.script("watcher", 1, "stall\n");
    // The handle is used without a Supervisor, and with restarts off, so that nothing but the
    // outbox writes to the child and its end is final.
    core::ipc::ChildProcess watcher({(folder.path() / "brimlow-watcher").string()}, "watcher", {},
                                    {}, {.restart = false, .max_backoff = 1, .second = 20ms});
    watcher.start();
    {
        // The limit of 100000 messages is out of reach for 100 posts, so what is dropped here is
        // dropped by the limit of 64 KB.
        Outbox outbox(watcher, 100000, 64 * 1024);
        const std::string path(8000, 'p');
        // The first line stalls the writer; the pipe and the queue take the rest.
        for (int i = 0; i < 100; ++i) {
            outbox.post(Json{{"cmd", "lock_paths"}, {"paths", {path}}, {"i", i}});
        }
        EXPECT_TRUE(
            log.wait_for_count("[watcher] outgoing queue full, oldest messages dropped", 1));
        // The stop has to precede the flush: the writer is stuck on a pipe nobody reads, and the
        // end of the child is what frees it. A time-out of 0 avoids waiting for a child that will
        // not answer.
        watcher.stop(0);
        outbox.flush();
    }
    std::size_t dropped = 0;
    // The drops may be reported in several lines, so their counts are added up. The number stands
    // right behind the "] " that closes the child's name.
    for (const std::string& line : log.matching("the child read too slowly")) {
        dropped += std::stoul(line.substr(line.find("] ") + 2));
    }
    // Of 100 lines of 8 KB, the pipe takes about 8 and a 64 KB queue keeps 7;
    // the child may read a few more before it stalls, more so on a busy
    // machine. A queue bounded by count alone would drop none.
    EXPECT_GE(dropped, 50u);
}

// Skips the two characters of "] " and reads the number after it; stoul stops at the first
// character that is no digit. A line without a number there would throw.
std::size_t sum_of_counts(const std::vector<std::string>& lines) {
    std::size_t sum = 0;
    for (const std::string& line : lines) sum += std::stoul(line.substr(line.find("] ") + 2));
    return sum;
}

// The child is not started at first, so the 3 x 4 messages posted have nowhere to go. One log line
// may appear during that time, and a second one gives the remaining count once the child runs.
TEST(Outbox, AChildThatIsNotRunningCostsOneLineUntilItRunsAgain) {
    LogCapture log;
    ChildFolder folder;
    core::ipc::ChildProcess watcher({(folder.path() / "brimlow-watcher").string()}, "watcher", {},
                                    {}, {.restart = false, .max_backoff = 1, .second = 20ms});
    {
        Outbox outbox(watcher);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 4; ++i) outbox.post(Json{{"cmd", "config_changed"}, {"i", i}});
            // Makes each round an attempt of its own, so the later rounds show that a repeated
            // failure stays silent.
            outbox.flush();
        }
        // Taken before the start, because the line with the remaining count follows after it.
        const std::vector<std::string> while_away = log.matching("dropped");
        watcher.start();
        outbox.post(Json{{"cmd", "config_changed"}, {"i", 99}});
        outbox.flush();
        ASSERT_TRUE(folder.wait_received("watcher", [](auto& m) { return !m.empty(); }));
        watcher.stop(0);
        EXPECT_EQ(while_away.size(), 1u);
    }
    const std::vector<std::string> first = log.matching("messages dropped: process not running");
    const std::vector<std::string> more = log.matching("more messages dropped while the process");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(more.size(), 1u);
    // How the 12 split over the two lines depends on how many messages the writer had taken at its
    // first attempt, such as 4 and 8 or 1 and 11. Only the sum is fixed.
    EXPECT_EQ(sum_of_counts(first) + sum_of_counts(more), 12u);
    // The first line it read; the stop's "shutdown" may follow it.
    EXPECT_EQ(folder.received("watcher").front()["i"], 99);
}

// The real program: children beside its own executable, SIGTERM ends all.
TEST(BrimlowCore, StartsRelaysAndStopsCleanlyOnSigterm) {
    ChildFolder folder;
    std::filesystem::copy_file(BRIMLOW_CORE, folder.path() / "brimlow-core");
    folder.script(
        "api", 1,
        std::string(kApiWaitsForAll) + "{\"evt\": \"scan_request\", \"folder\": \"/lib/a\"}\n");
    std::string program = (folder.path() / "brimlow-core").string();
    // posix_spawn takes mutable pointers and a null at the end. They point into `program`, which
    // therefore has to outlive the call.
    std::vector<char*> argv = {program.data(), nullptr};
    pid_t pid = -1;
    // Started by hand because the test needs the pid while the program runs; platform::run_process
    // hands back a finished result. posix_spawn returns its error number directly, 0 on success.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The relayed scan shows that all three children are up, so the signal meets a program in full
    // operation.
    ASSERT_TRUE(folder.wait_received("scanner", [](auto& m) { return !m.empty(); }));
    EXPECT_EQ(folder.received("scanner")[0], (Json{{"cmd", "scan"}, {"folder", "/lib/a"}}));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit, not death by the signal: the program has to catch SIGTERM and end by itself.
    // The exit status below has a meaning just in this case.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* name : kNames) {
        std::vector<std::string> starts = folder.starts(name);
        ASSERT_EQ(starts.size(), 1u) << name;
        // stoi stops at the space, so "4711 -" gives the pid 4711. A child left behind by the
        // program would still be found under it.
        EXPECT_TRUE(ipc_test::process_gone(std::stoi(starts[0]))) << name;
        EXPECT_EQ(folder.received(name).back(), (Json{{"cmd", "shutdown"}})) << name;
    }
    std::string log = test_support::read_file(folder.path() / "data" / "core.log");
    // The log file puts the parts in another order than the captured log of the tests above:
    // "[ipc] INFO:" here, "INFO ipc:" there.
    EXPECT_NE(log.find("[ipc] INFO: [api] spawned pid="), std::string::npos);
    EXPECT_NE(log.find("[ipc] INFO: [api] stopped gracefully"), std::string::npos);
}

// The real program reads its options before any child starts: the API would
// refuse the same line at every restart, for ever.
TEST(BrimlowCore, HelpAndUnreadableOptionsAnswerBeforeAnyChildStarts) {
    for (const auto& c : test_support::start_option_cases()) {
        // A fresh folder for each case, so a start logged in one case cannot be taken for one of
        // the next.
        ChildFolder folder;
        std::filesystem::copy_file(BRIMLOW_CORE, folder.path() / "brimlow-core");
        platform::ProcessOptions options;
        options.argv = {(folder.path() / "brimlow-core").string()};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        // Bounds the test if the program takes the options as good and begins to supervise, which
        // would otherwise go on without end.
        options.timeout = 60s;
        const platform::ProcessResult result = platform::run_process(options);
        test_support::expect_start_option_answer("brimlow-core", c, result.exit_code, result.out,
                                                 result.err);
        for (const char* child : kNames) {
            EXPECT_TRUE(folder.starts(child).empty()) << testing::PrintToString(c.args);
        }
    }
}

// The real program under an address-space limit far below what holding a
// 400 MiB line would take: the line is skipped, the next one relayed, and the
// program ends normally when the API asks it to.
TEST(BrimlowCore, AnEndlessLineCostsAWarningNotTheSupervisorsMemory) {
    ChildFolder folder;
    std::filesystem::copy_file(BRIMLOW_CORE, folder.path() / "brimlow-core");
    folder.script("scanner", 1,
                  "ready\nraw-long 419430400\n"
                  "{\"evt\": \"log\", \"channel\": \"scanner\", \"msg\": \"after\"}\n");
    // The API asks for the end once the line after the long one has come through, so a normal exit
    // also shows that the relay still worked.
    folder.script(
        "api", 1,
        std::string(kApiWaitsForAll) + "await evt=log\n{\"evt\": \"shutdown_requested\"}\n");
    platform::ProcessOptions options;
    options.argv = {(folder.path() / "brimlow-core").string()};
    options.timeout = 120s;
#if !defined(__SANITIZE_ADDRESS__)
    // Two malloc arenas keep the program's own reservations small and steady.
    options.extra_env = {{"MALLOC_ARENA_MAX", "2"}};
    // 512 MiB, or 536870912 bytes. The children inherit the limit. AddressSanitizer reserves far
    // more address space than that for itself, so the limit is left out of such builds.
    options.limits = {{RLIMIT_AS, 512u << 20}};
#endif
    const platform::ProcessResult result = platform::run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
    // at() throws on an empty list, so a lost message fails the test cleanly where [0] would be
    // undefined.
    EXPECT_EQ(folder.received_events("api", {"log"}).at(0)["msg"], "after");
    const std::string log = test_support::read_file(folder.path() / "data" / "core.log");
    EXPECT_NE(log.find("WARNING: [scanner] line longer than 67108864 bytes skipped"),
              std::string::npos);
    // Neither the scanner nor another child may have dropped out on the way: the log would then
    // tell of an exit.
    EXPECT_EQ(log.find("exited"), std::string::npos);
}

}  // namespace
}  // namespace supervisor
