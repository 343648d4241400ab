// The supervisor's handle of one child, against real small child programs.
#include "core/ipc/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/ipc/ipc_test_support.h"

namespace core::ipc {
namespace {

using ipc_test::LogCapture;
using ipc_test::wait_until;
using test_support::TempFolder;
using namespace std::chrono_literals;

// Messages and crash reports of one handle.
struct Recorder {
    // Guards both vectors: the handlers add to them while the test's own thread is polling the
    // counts. Tests that read a vector directly take this lock too.
    std::mutex mutex;
    std::vector<Json> messages;
    std::vector<std::optional<int>> crashes;

    // The returned handler holds a pointer to this Recorder, so the Recorder must outlive the
    // ChildProcess. The tests declare it first, which makes it the last of the two to be
    // destroyed.
    ChildProcess::MessageHandler on_message() {
        return [this](const std::string&, const Json& message) {
            std::lock_guard guard(mutex);
            messages.push_back(message);
        };
    }
    ChildProcess::CrashHandler on_crash() {
        return [this](const std::string&, std::optional<int> status) {
            std::lock_guard guard(mutex);
            crashes.push_back(status);
        };
    }
    std::size_t message_count() {
        std::lock_guard guard(mutex);
        return messages.size();
    }
    std::size_t crash_count() {
        std::lock_guard guard(mutex);
        return crashes.size();
    }
};

// Shortens the handle's "second", which scales its restart delays and stop time-outs alike, while
// the log still names whole seconds. With 20, a delay logged as 1s lasts 20 ms and a stop time-out
// of 5 lasts 100 ms.
ChildProcessOptions fast(int ms_per_second, bool restart = true) {
    ChildProcessOptions options;
    options.restart = restart;
    options.second = std::chrono::milliseconds(ms_per_second);
    return options;
}

// A stop time-out of half a minute in the handle's shortened seconds: an
// obedient child answers "shutdown" within it even on one busy core under the
// sanitizers, while the restart delays stay short.
int patient_timeout(int ms_per_second) { return 30000 / ms_per_second; }

// Ends on "shutdown", as the scanner and the watcher do.
const char* kObedient =
    "while IFS= read -r line; do case \"$line\" in *shutdown*) exit 0;; esac; done";

// The script is a single argument to sh -c, so it needs no further layer of shell quoting.
std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

// Four of the eight printed lines are JSON and reach the handler, a bare array included. Empty and
// blank lines are passed over without a warning. The byte \377 is not valid UTF-8 and arrives as
// U+FFFD instead of costing the whole message.
TEST(IpcChildProcess, HandsOnEveryLineAndWarnsAboutLinesThatAreNotJson) {
    LogCapture log;
    Recorder recorder;
    std::string long_line(300, 'z');
    ChildProcess child(sh("printf 'not json\\n\\n   \\n{\"evt\": \"ready\", \"pid\": 1}\\n[1, 2]\\n"
                          "{\"path\": \"caf\\377.stl\"}\\n" +
                          long_line + "\\n{\"evt\": \"last\"}\\n'; " + kObedient),
                       "scanner", recorder.on_message(), recorder.on_crash(), fast(50, false));
    child.start();
    // The last JSON line comes after both bad lines, and lines are handled in order, so the fourth
    // message means that both warnings have been logged.
    ASSERT_TRUE(wait_until([&] { return recorder.message_count() == 4; }));
    std::vector<Json> expected = {Json{{"evt", "ready"}, {"pid", 1}}, Json{1, 2},
                                  Json{{"path", "caf\uFFFD.stl"}}, Json{{"evt", "last"}}};
    {
        std::lock_guard guard(recorder.mutex);
        EXPECT_EQ(recorder.messages, expected);
    }
    // A warning quotes at most the first 200 characters of a line, so the 300 of long_line are
    // cut.
    EXPECT_EQ(log.matching("invalid JSON"),
              (std::vector<std::string>{
                  "WARNING ipc: [scanner] invalid JSON: not json",
                  "WARNING ipc: [scanner] invalid JSON: " + std::string(200, 'z')}));
    child.stop();
}

TEST(IpcChildProcess, ACallbackFailureIsLoggedAndReadingGoesOn) {
    LogCapture log;
    std::atomic<int> seen{0};
    ChildProcess child(
        sh("echo '{\"n\": 1}'; echo '{\"n\": 2}'; " + std::string(kObedient)), "api",
        [&](const std::string&, const Json& message) {
            ++seen;
            // The handle has to catch this: an exception that leaves a thread's function ends the
            // whole process. Counting before the throw lets seen reach 2 only if the second line
            // was read as well.
            if (message["n"] == 1) throw std::runtime_error("callback broke");
        },
        {}, fast(50, false));
    child.start();
    ASSERT_TRUE(wait_until([&] { return seen == 2; }));
    EXPECT_EQ(log.count("ERROR ipc: [api] on_message callback error"), 1u);
    child.stop();
}

// Leading spaces survive because they carry the layout of a trace, while trailing ones are
// stripped. The empty line and the one of three spaces are not logged, so two of the four lines
// remain.
TEST(IpcChildProcess, StandardErrorLinesAreLoggedWithTheirIndentation) {
    LogCapture log;
    ChildProcess child(
        sh("printf '  indented\\n\\n   \\nplain  \\n' >&2; " + std::string(kObedient)), "watcher",
        {}, {}, fast(50, false));
    child.start();
    ASSERT_TRUE(log.wait_for_count(":stderr]", 2));
    EXPECT_EQ(log.matching(":stderr]"),
              (std::vector<std::string>{"INFO ipc: [watcher:stderr]   indented",
                                        "INFO ipc: [watcher:stderr] plain"}));
    child.stop();
}

// Each delay doubles the one before until the cap: after 16 comes 30, not 32. The seven delays
// that pass before the eighth is logged add up to 91 "seconds", about 182 ms at 2 ms each.
TEST(IpcChildProcess, ACrashLoopBacksOffOneTwoFourUpToThirty) {
    LogCapture log;
    Recorder recorder;
    ChildProcess child(sh("exit 3"), "scanner", {}, recorder.on_crash(), fast(2));
    child.start();
    ASSERT_TRUE(log.wait_for_count("restarting in", 8));
    child.stop();
    std::vector<std::string> delays = log.matching("restarting in");
    // Further restarts may be logged before stop() takes effect, so only the first eight are
    // compared.
    delays.resize(8);
    EXPECT_EQ(delays, (std::vector<std::string>{
                          "INFO ipc: [scanner] restarting in 1s...",
                          "INFO ipc: [scanner] restarting in 2s...",
                          "INFO ipc: [scanner] restarting in 4s...",
                          "INFO ipc: [scanner] restarting in 8s...",
                          "INFO ipc: [scanner] restarting in 16s...",
                          "INFO ipc: [scanner] restarting in 30s...",
                          "INFO ipc: [scanner] restarting in 30s...",
                          "INFO ipc: [scanner] restarting in 30s...",
                      }));
    EXPECT_GE(log.count("WARNING ipc: [scanner] exited code=3"), 8u);
    std::lock_guard guard(recorder.mutex);
    EXPECT_EQ(recorder.crashes.front(), 3);
}

// The handle does not treat "ready" as a sign of health by itself; its owner calls reset_backoff()
// from the message handler. Each run prints "ready" before it crashes, so the delay stays at 1s
// where it would otherwise go 1, 2, 4, 8.
TEST(IpcChildProcess, ReadyResetsTheDelayThroughTheOwner) {
    LogCapture log;
    ChildProcess* handle = nullptr;
    ChildProcess child(
        sh("echo '{\"evt\": \"ready\"}'; exit 1"), "watcher",
        [&](const std::string&, const Json& message) {
            if (message["evt"] == "ready") handle->reset_backoff();
        },
        {}, fast(2));
    // Set before start(), since the first "ready" may arrive at once and the handler uses the
    // pointer unchecked.
    handle = &child;
    child.start();
    ASSERT_TRUE(log.wait_for_count("restarting in", 4));
    child.stop();
    for (const std::string& line : log.matching("restarting in")) {
        EXPECT_EQ(line, "INFO ipc: [watcher] restarting in 1s...");
    }
}

TEST(IpcChildProcess, StopEndsAnObedientChildWithoutCrashOrRestart) {
    LogCapture log;
    Recorder recorder;
    ChildProcess child(sh(kObedient), "scanner", {}, recorder.on_crash(), fast(20));
    child.start();
    std::optional<int> pid = child.pid();
    ASSERT_TRUE(pid && child.is_alive());
    // patient_timeout(20) gives 1500 "seconds" of 20 ms, which is 30 s of real time.
    child.stop(patient_timeout(20));
    EXPECT_FALSE(child.is_alive());
    // The pid outlives its process, so a pid being present does not show that the child runs;
    // is_alive() does.
    EXPECT_EQ(child.pid(), pid);
    EXPECT_EQ(log.count("[scanner] stopped gracefully"), 1u);
    EXPECT_EQ(log.count("kill after"), 0u);
    std::this_thread::sleep_for(100ms);  // several delays of this handle
    // An end that was asked for is not logged as an exit, not reported as a crash and not followed
    // by a restart. The first restart would have been due after 20 ms, well within the sleep.
    EXPECT_EQ(log.count("exited"), 0u);
    EXPECT_EQ(log.count("restarting"), 0u);
    EXPECT_EQ(log.count("spawned"), 1u);
    EXPECT_EQ(recorder.crash_count(), 0u);
}

// The shell reads and ignores each line, and the final wait keeps it alive even when its input
// closes, so only a kill ends it. The background sleep shows that the kill takes in the whole
// process group and not just the direct child.
TEST(IpcChildProcess, AChildIgnoringShutdownIsKilledWithItsProcessGroup) {
    LogCapture log;
    TempFolder dir;
    std::string pid_file = (dir.path() / "grandchild").string();
    ChildProcess child(
        sh("sleep 300 & echo $! > " + pid_file + "; while IFS= read -r line; do :; done; wait"),
        "api", {}, {}, fast(1000));  // the kill's 3 s suffice for the end to show
    child.start();
    // The shell creates the file before echo writes to it, so the test waits for content, not for
    // existence.
    ASSERT_TRUE(wait_until([&] { return !test_support::read_file(pid_file).empty(); }));
    int grandchild = std::stoi(test_support::read_file(pid_file));
    child.stop(2);
    EXPECT_EQ(log.count("WARNING ipc: [api] kill after 2s timeout"), 1u);
    EXPECT_EQ(log.count("stopped gracefully"), 0u);
    EXPECT_FALSE(child.is_alive());
    // The grandchild is not this process's own child and cannot be waited for with waitpid(), so
    // its end is polled.
    EXPECT_TRUE(wait_until([&] { return ipc_test::process_gone(grandchild); }));
}

TEST(IpcChildProcess, StopDuringTheRestartDelayStartsNothing) {
    LogCapture log;
    ChildProcess child(sh("exit 1"), "watcher", {}, {}, fast(100));
    child.start();
    ASSERT_TRUE(log.wait_for_count("restarting in 1s", 1));
    child.stop();
    // The stop counts as graceful even when it only cancels a pending restart and no process is
    // left to end.
    EXPECT_EQ(log.count("[watcher] stopped gracefully"), 1u);
    // On a busy machine the delay may have passed before the stop; nothing
    // starts after it either way.
    const std::size_t spawned = log.count("spawned");
    std::this_thread::sleep_for(300ms);  // past the delay of 1 "second"
    EXPECT_EQ(log.count("spawned"), spawned);
    EXPECT_FALSE(child.is_alive());
}

TEST(IpcChildProcess, SendWritesLinesAndFailsForAChildThatDoesNotRun) {
    LogCapture log;
    TempFolder dir;
    std::string received = (dir.path() / "received").string();
    ChildProcess child(sh("while IFS= read -r line; do echo \"$line\" >> " + received +
                          "; case \"$line\" in *shutdown*) exit 0;; esac; done"),
                       "watcher", {}, {}, fast(50));
    // A handle that was never started accepts stop() silently, whereas send() returns false and
    // logs a warning.
    child.stop();  // before any start: nothing
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(child.send(Json{{"cmd", "x"}}));
    EXPECT_EQ(log.count("WARNING ipc: [watcher] send failed: process not running"), 1u);
    child.start();
    EXPECT_TRUE(child.send(Json{{"cmd", "lock_paths"}, {"paths", {"/m/Zahnräder.stl"}}}));
    // The pipe keeps the order, so the child stores the command before it sees "shutdown". It also
    // stores each line before testing it, so the file is complete once the child has ended.
    child.stop(patient_timeout(50));
    EXPECT_EQ(
        test_support::read_file(received),
        "{\"cmd\": \"lock_paths\", \"paths\": [\"/m/Zahnräder.stl\"]}\n{\"cmd\": \"shutdown\"}\n");
    EXPECT_FALSE(child.send(Json{{"cmd", "x"}}));
    EXPECT_EQ(log.count("send failed: process not running"), 2u);
}

// A second start() on a running child does nothing. stop() turns automatic restart off, and a
// later start() does not turn it on again, although the options asked for it.
TEST(IpcChildProcess, StartOnARunningChildStartsNoSecondAndStartAfterStopHasNoRestart) {
    LogCapture log;
    ChildProcess child(sh("echo '{\"evt\": \"ready\"}'; " + std::string(kObedient)), "api", {}, {},
                       fast(20));
    EXPECT_FALSE(child.is_alive());
    EXPECT_EQ(child.pid(), std::nullopt);
    child.start();
    child.start();
    EXPECT_EQ(log.count("spawned"), 1u);
    child.stop(patient_timeout(20));
    EXPECT_FALSE(child.auto_restart());
    child.start();
    EXPECT_EQ(log.count("spawned"), 2u);
    EXPECT_FALSE(child.auto_restart());
    child.stop();
}

// The child prints two environment variables, so each message shows what its process was given.
// The first is set on both runs, the second only on the run that restart() passed it to.
TEST(IpcChildProcess, RestartMakesExactlyOneNewProcessWithItsOwnEnvironment) {
    LogCapture log;
    Recorder recorder;
    ChildProcess child(
        sh("printf '{\"ipc\": \"%s\", \"restarted\": \"%s\"}\\n' \"$BRIMLOW_IPC_CHILD\" "
           "\"$BRIMLOW_RESTARTED\"; " +
           std::string(kObedient)),
        "api", recorder.on_message(), recorder.on_crash(),
        fast(6000));  // restart's own stop time-out of 5 "seconds": half a minute
    child.start();
    ASSERT_TRUE(wait_until([&] { return recorder.message_count() == 1; }));
    // Kept now because pid() names the new process after the restart.
    std::optional<int> first = child.pid();
    child.restart({{"BRIMLOW_RESTARTED", "1"}});
    ASSERT_TRUE(wait_until([&] { return recorder.message_count() == 2; }));
    EXPECT_NE(child.pid(), first);
    // Unlike stop() followed by start(), restart() leaves automatic restart on. The process it
    // replaces counts neither as a crash nor as an exit.
    EXPECT_TRUE(child.auto_restart());
    EXPECT_TRUE(ipc_test::process_gone(*first));
    {
        std::lock_guard guard(recorder.mutex);
        EXPECT_EQ(recorder.messages[0], (Json{{"ipc", "1"}, {"restarted", ""}}));
        EXPECT_EQ(recorder.messages[1], (Json{{"ipc", "1"}, {"restarted", "1"}}));
    }
    EXPECT_EQ(recorder.crash_count(), 0u);
    EXPECT_EQ(log.count("spawned"), 2u);
    child.stop();
    EXPECT_EQ(log.count("exited"), 0u);
}

// Two parties want to start the child here: the restart pending after the crash and the owner's
// restart(). The owner's call must cancel the pending one, or two processes would run under one
// handle.
TEST(IpcChildProcess, ACrashFollowedByAnOwnersRestartLeavesOneProcess) {
    LogCapture log;
    TempFolder dir;
    std::string marker = (dir.path() / "ran").string();
    // The first run crashes; later runs stay.
    ChildProcess child(sh("if [ -e " + marker + " ]; then " + kObedient + "; else touch " + marker +
                          "; exit 4; fi"),
                       "scanner", {}, {}, fast(100));
    child.start();
    ASSERT_TRUE(log.wait_for_count("restarting in 1s", 1));
    child.restart();
    // On a busy machine the delay may have passed before the owner's
    // restart; nothing starts after it either way.
    const std::size_t spawned = log.count("spawned");
    // Two spawns are the crashed run and the owner's restart; a third appears if the pending
    // restart came first.
    EXPECT_GE(spawned, 2u);
    std::this_thread::sleep_for(300ms);  // past the pending restart's delay
    EXPECT_EQ(log.count("spawned"), spawned);
    EXPECT_TRUE(child.is_alive());
    child.stop();
}

// Closing standard output looks like the child's end to a reader, yet the process sleeps on. The
// handle must end it before starting another, or each round would leave one more process behind.
TEST(IpcChildProcess, AChildThatClosedItsOutputButLivesIsKilledBeforeTheNextStarts) {
    LogCapture log;
    TempFolder dir;
    std::string pids = (dir.path() / "pids").string();
    // A second of 1 s: the kill's wait of 3 s sees the end even on a busy machine.
    ChildProcess child(sh("echo $$ >> " + pids + "; exec >&-; sleep 300"), "watcher", {}, {},
                       fast(1000));
    child.start();
    ASSERT_TRUE(log.wait_for_count("spawned", 2));
    child.stop();
    std::string first_pid = test_support::read_file(pids);
    // Each run adds its pid to the file, so the first line belongs to the first run.
    first_pid = first_pid.substr(0, first_pid.find('\n'));
    EXPECT_TRUE(ipc_test::process_gone(std::stoi(first_pid)));
    std::vector<std::string> exited = log.matching("exited");
    ASSERT_FALSE(exited.empty());
    // An end by signal is given as the negative signal number, here SIGKILL, which is 9.
    EXPECT_EQ(exited.front(), "WARNING ipc: [watcher] exited code=-9");
}

// The crash handler moves the program away before the respawn, so two attempts fail until the test
// moves it back. A failed attempt raises the delay just as a crash does: 1s after the crash, then
// 2s and 4s after the failures.
TEST(IpcChildProcess, ARespawnThatFailsIsTriedAgainWithTheBackOff) {
    LogCapture log;
    TempFolder dir;
    std::filesystem::path program = dir.path() / "child";
    std::filesystem::path away = dir.path() / "away";
    test_support::write_script(program, "exit 2");
    ChildProcess* handle = nullptr;
    std::atomic<int> crashes{0};
    ChildProcess child(
        {program.string()}, "scanner", {},
        [&](const std::string&, std::optional<int>) {
            // Only the first crash moves the file; after it has been moved back, later crashes
            // must leave it in place.
            if (++crashes == 1) std::filesystem::rename(program, away);
        },
        fast(5));
    handle = &child;
    child.start();
    ASSERT_TRUE(log.wait_for_count("[scanner] restart failed", 2));
    std::filesystem::rename(away, program);
    ASSERT_TRUE(log.wait_for_count("spawned", 2));
    child.stop();
    (void)handle;
    std::vector<std::string> delays = log.matching("restarting in");
    ASSERT_GE(delays.size(), 3u);
    EXPECT_EQ(delays[0], "INFO ipc: [scanner] restarting in 1s...");
    EXPECT_EQ(delays[1], "INFO ipc: [scanner] restarting in 2s...");
    EXPECT_EQ(delays[2], "INFO ipc: [scanner] restarting in 4s...");
}

// A failure of the first start goes to the caller as an exception, while a failed respawn is
// logged and tried again. The handle can then be destroyed without a stop().
TEST(IpcChildProcess, AProgramThatCannotStartFailsStart) {
    ChildProcess child({"/nonexistent/brimlow-nothing"}, "api", {}, {}, fast(5));
    EXPECT_THROW(child.start(), std::system_error);
    EXPECT_FALSE(child.is_alive());
}

}  // namespace
}  // namespace core::ipc
