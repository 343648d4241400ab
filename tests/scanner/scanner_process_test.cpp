/*
 * Runs the scanner process's command handling, log forwarding and progress monitoring inside the
 * test process. The fixture gives the code under test a pipe as its parent connection and a fake
 * orchestrator as its scan control. A test calls a handler directly, then compares the recorded
 * calls and the JSON lines read back from the pipe. Reading drains the pipe, so a check sees just
 * what was written since the previous one. The monitor tests hand in the time and the previous
 * sample themselves, so they need no thread and no waiting.
 */
#include "scanner/scanner_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ipc/ipc_test_support.h"
#include "core/tee.h"
#include "scanner/config.h"
#include "scanner/logging.h"
#include "support/data_dir.h"

namespace scanner::scanner_process {
namespace {

using Lines = std::vector<std::string>;

// A pipe whose read end the test drains without blocking.
class Pipe {
  public:
    // Only the read end is made non-blocking, so reading an empty pipe returns at once instead of
    // waiting for a writer. O_CLOEXEC keeps both ends out of programs started by exec.
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = fds[0];
        write_ = fds[1];
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    // The read end may already be closed by the test. close_read leaves -1 behind, so the
    // descriptor is not closed twice, which could hit an unrelated file that had reused the
    // number.
    ~Pipe() {
        close_read();
        if (write_ >= 0) ::close(write_);
    }
    int read_end() const { return read_; }
    int write_end() const { return write_; }
    // Also lets a test play a reader that has gone away: with no read end left, later writes to
    // the pipe fail.
    void close_read() {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }
    // The lines written so far, without their line feeds.
    Lines take_lines() {
        std::string text;
        char chunk[4096];
        // The loop ends on 0 (end of file) and on -1, which a drained non-blocking pipe returns
        // with EAGAIN.
        ssize_t n;
        while ((n = ::read(read_, chunk, sizeof chunk)) > 0) text.append(chunk, n);
        Lines lines;
        std::size_t start = 0;
        // Only text that ends in a line feed becomes a line: "a\nb" gives {"a"}, and the tail "b"
        // is not kept for the next call. An empty line gives an empty string.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

  private:
    int read_ = -1;
    int write_ = -1;
};

// An orchestrator stand-in: records the calls and serves scripted samples.
struct FakeOrchestrator {
    // One text per call, in call order, made of the function's name and its argument, so a test
    // can compare whole sequences.
    Lines calls;
    ProgressSample current;
    std::string current_file;
    // These flags make the matching callback throw, which drives the monitor's error path.
    bool fail_sample = false;
    bool fail_snapshot = false;

    // The callbacks capture this, so the returned ScanControl must not be used after the object is
    // gone. In return, a change to the samples or the flags takes effect at the next call without
    // installing the control again.
    ScanControl control() {
        return ScanControl{
            .start_scan = [this](const std::string& f) { calls.push_back("start_scan " + f); },
            .start_scan_all =
                [this](const std::vector<std::string>& folders) {
                    std::string call = "start_scan_all";
                    // {"/m/a", "/m/b"} is recorded as "start_scan_all /m/a /m/b".
                    for (const auto& f : folders) call += " " + f;
                    calls.push_back(call);
                },
            .cancel_scan = [this](const std::string& f) { calls.push_back("cancel_scan " + f); },
            .sample =
                [this] {
                    if (fail_sample) throw std::runtime_error("sample failed");
                    return current;
                },
            .snapshot =
                [this] {
                    if (fail_snapshot) throw std::runtime_error("snapshot failed");
                    // perf_summary is here so that the tests can see it removed from progress
                    // events, and the null duration so that they can see a null member kept.
                    return Json{{"running", current.running},
                                {"phase", current.phase},
                                {"folder", "/m/Zahnräder"},
                                {"total_files", current.total_files},
                                {"processed", current.processed},
                                {"current_file", current_file},
                                {"queue", Json::array({"/m/Zahnräder"})},
                                {"perf_summary", Json{{"files_per_sec", 3.5}}},
                                {"processing_duration", nullptr}};
                },
        };
    }
};

// conn is built from the write end of out, so out must stay declared before it.
class ScannerProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        set_scan_control(orchestrator.control());
        set_parent_connection(&conn);
        // The time of the last progress event outlives a single test. Without the reset, an event
        // sent in one test could suppress the first one of the next.
        reset_progress_clock();
        scanner::logging::reset_log_channels_for_testing();
    }
    // The connection and the callbacks point into this fixture, so they are unregistered before
    // its members are destroyed. The print function and the scan options also live outside the
    // fixture, and tests change them.
    void TearDown() override {
        set_parent_connection(nullptr);
        set_scan_control({});
        scanner::logging::set_print_function({});
        scanner::config::configure_scanner();
    }

    Pipe out;
    // The connection is used for writing alone; the tests pass commands straight to
    // _handle_command.
    core::ipc::ParentConnection conn{{}, -1, out.write_end()};
    FakeOrchestrator orchestrator;
};

// Builds an expected line with the program's own encoder and removes the final line feed, because
// take_lines returns lines without it.
std::string line_of(const Json& event) {
    std::string line = core::ipc::encode_line(event);
    line.pop_back();
    return line;
}

// The event for an ordinary print: channel "scanner" and level "info".
std::string log_event(const std::string& msg) {
    return line_of(Json{{"evt", "log"}, {"channel", "scanner"}, {"level", "info"}, {"msg", msg}});
}

// A row with two empty lists is a command that passes without an error, a call or an event: an
// unknown or wrongly cased name, a missing or non-text cmd, or a scan or cancel without a usable
// folder. Names are matched exactly, so "Scan" and "PAUSE" do nothing.
TEST_F(ScannerProcessTest, EachCommandCallsTheOrchestratorAndReportsAsTheTableSays) {
    struct Case {
        const char* command;
        Lines calls;
        Lines events;
    };
    const std::string status_paused = line_of(Json{{"evt", "status"}, {"state", "paused"}});
    const std::string status_scanning = line_of(Json{{"evt", "status"}, {"state", "scanning"}});
    // A usable "folders" list wins over "folder", and its empty entries are skipped, so the first
    // row starts two folders and ignores /m/c. An empty list, null or an empty string in "folders"
    // falls back to "folder". Paths are not trimmed: " /m/a " keeps its blanks, hence the two
    // spaces in the recorded call.
    const std::vector<Case> cases = {
        {R"({"cmd": "scan", "folders": ["/m/a", "", "/m/b"], "folder": "/m/c"})",
         {"start_scan_all /m/a /m/b"},
         {log_event("  Scan gestartet: 2 Ordner")}},
        {R"({"cmd": "scan", "folders": [], "folder": "/m/Zahnräder"})",
         {"start_scan /m/Zahnräder"},
         {log_event("  Scan gestartet: /m/Zahnräder")}},
        {R"({"cmd": "scan", "folders": null, "folder": "/m/a", "extra": 1})",
         {"start_scan /m/a"},
         {log_event("  Scan gestartet: /m/a")}},
        {R"({"cmd": "scan", "folders": "", "folder": " /m/a "})",
         {"start_scan  /m/a "},
         {log_event("  Scan gestartet:  /m/a ")}},
        {R"({"cmd": "scan"})", {}, {}},
        {R"({"cmd": "scan", "folders": [], "folder": ""})", {}, {}},
        {R"({"cmd": "scan", "folders": ["", null]})", {}, {}},
        {R"({"cmd": "cancel", "folder": "/m/a"})",
         {"cancel_scan /m/a"},
         {log_event("  Scan abgebrochen: /m/a")}},
        {R"({"cmd": "cancel", "folder": ""})", {}, {}},
        {R"({"cmd": "cancel"})", {}, {}},
        {R"({"cmd": "pause"})", {}, {log_event("  Scanner pausiert"), status_paused}},
        {R"({"cmd": "resume"})", {}, {log_event("  Scanner fortgesetzt"), status_scanning}},
        {R"({"cmd": "config_changed"})", {}, {log_event("  Scanner-Config neu geladen")}},
        {R"({"cmd": "shutdown"})", {}, {}},
        {R"({"cmd": "Scan", "folder": "/m/a"})", {}, {}},
        {R"({"cmd": "PAUSE"})", {}, {}},
        {R"({"folder": "/m/a"})", {}, {}},
        {R"({"cmd": 7})", {}, {}},
    };
    // Sends prints to the channel, so that the messages appear among the events in the same order
    // as the status lines.
    scanner::logging::set_print_function(_ipc_print);
    for (const auto& c : cases) {
        orchestrator.calls.clear();
        _handle_command(Json::parse(c.command));
        EXPECT_EQ(orchestrator.calls, c.calls) << c.command;
        EXPECT_EQ(out.take_lines(), c.events) << c.command;
    }
    // The log lines went to the channel alone, not into this process's log channels.
    EXPECT_TRUE(scanner::logging::get_log_entries("scanner").empty());
}

// Here the command throws, unlike the ignored ones in the table above. All entries are checked
// before anything starts: ["/m/a", 3] queues nothing although its first entry is valid. A
// non-empty string in "folders" is an error, while an empty one counts as absent.
TEST_F(ScannerProcessTest, MembersOfTheWrongKindFailTheCommandWithoutQueueing) {
    const char* const commands[] = {
        R"({"cmd": "scan", "folders": "/m/a"})",
        R"({"cmd": "scan", "folders": ["/m/a", 3]})",
        R"({"cmd": "scan", "folder": ["/m/a"]})",
        R"({"cmd": "cancel", "folder": 5})",
    };
    for (const char* command : commands) {
        EXPECT_THROW(_handle_command(Json::parse(command)), std::invalid_argument) << command;
        EXPECT_TRUE(orchestrator.calls.empty()) << command;
        EXPECT_TRUE(out.take_lines().empty()) << command;
    }
}

TEST_F(ScannerProcessTest, ScanAndConfigChangedApplyTheScanOptionsFromTheConfiguration) {
    test_support::TempDataDir dir;
    auto write_config = [&dir](const std::string& text) { dir.write_config(text); };

    write_config(R"({"exclude_paths": ["/m/a/skip"], "full_3mf_analysis": true})");
    // The list holds no usable folder, so no scan starts, yet the command still loads the
    // configuration and applies the options.
    _handle_command(Json::parse(R"({"cmd": "scan", "folders": [""]})"));
    // Excluded paths are held with a trailing slash: "/m/a/skip" becomes "/m/a/skip/".
    EXPECT_EQ(scanner::config::_exclude_paths(), Lines{"/m/a/skip/"});
    EXPECT_TRUE(scanner::config::_full_3mf_analysis());

    // A scan uses the cached configuration; "config_changed" reads the file again.
    write_config(R"({"exclude_paths": ["/m/b"], "ignore_hidden": false})");
    _handle_command(Json::parse(R"({"cmd": "scan", "folder": "/m/a"})"));
    EXPECT_EQ(scanner::config::_exclude_paths(), Lines{"/m/a/skip/"});
    _handle_command(Json::parse(R"({"cmd": "config_changed"})"));
    EXPECT_EQ(scanner::config::_exclude_paths(), Lines{"/m/b/"});
    EXPECT_FALSE(scanner::config::_ignore_hidden_dirs());
    // The second file does not name this option, so it returns to false instead of keeping the
    // true from the first file.
    EXPECT_FALSE(scanner::config::_full_3mf_analysis());

    // A broken file gives the defaults; the next "config_changed" reads it again.
    write_config("{broken");
    _handle_command(Json::parse(R"({"cmd": "config_changed"})"));
    EXPECT_TRUE(scanner::config::_exclude_paths().empty());
    // The file before set ignore_hidden to false, so true here shows that the default replaced the
    // old value.
    EXPECT_TRUE(scanner::config::_ignore_hidden_dirs());
    write_config(R"({"exclude_paths": ["/m/c"]})");
    _handle_command(Json::parse(R"({"cmd": "config_changed"})"));
    EXPECT_EQ(scanner::config::_exclude_paths(), Lines{"/m/c/"});
}

TEST_F(ScannerProcessTest, EveryPrintBecomesOneLogEventWhatEverItsOptions) {
    scanner::logging::set_print_function(_ipc_print);
    testing::internal::CaptureStderr();
    logging::_print("  ✓ Fertig:", 3, "Dateien");
    logging::_print();
    logging::_print("line\n");
    // None of the options shapes the event: despite sep "-" and the empty end, the message is "a
    // 2.5", and nothing reaches stderr. Arguments are joined by one space, no line feed is added,
    // and one already in the text stays. A print without arguments still gives an event, with an
    // empty message.
    logging::_print(logging::PrintOptions{.sep = "-", .end = "", .file = stderr, .flush = true},
                    "a", 2.5);
    _ipc_push_log("api", "Nachricht");
    _ipc_push_log("watcher", "warnung", "warn");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Lines expected = {
        log_event("  ✓ Fertig: 3 Dateien"),
        log_event(""),
        log_event("line\n"),
        log_event("a 2.5"),
        line_of(Json{{"evt", "log"}, {"channel", "api"}, {"level", "info"}, {"msg", "Nachricht"}}),
        line_of(
            Json{{"evt", "log"}, {"channel", "watcher"}, {"level", "warn"}, {"msg", "warnung"}}),
    };
    EXPECT_EQ(out.take_lines(), expected);
    // An entry that is sent to the parent must not be stored in this process as well.
    for (auto channel : scanner::logging::kLogChannels) {
        EXPECT_EQ(scanner::logging::get_log_size(channel), 0u) << channel;
    }
}

TEST_F(ScannerProcessTest, WithoutAConnectionPushedEntriesAreDroppedAndPrintsGoToStandardError) {
    // Without a connection the two paths differ: a pushed entry is lost, while a print falls back
    // to standard error with its usual line feed.
    set_parent_connection(nullptr);
    testing::internal::CaptureStderr();
    _ipc_push_log("scanner", "verloren");
    _ipc_print(logging::PrintCall{{"a", "1"}, {}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a 1\n");
    EXPECT_TRUE(out.take_lines().empty());
    EXPECT_EQ(scanner::logging::get_log_size("scanner"), 0u);
}

TEST_F(ScannerProcessTest, TheStandardOutputTeeCopiesNothingIntoTheLogChannels) {
    // A second pipe plays the console, so the tee's output stays apart from the parent channel.
    Pipe console;
    core::tee::TeeStdout tee(console.write_end());
    tee.write("{\"evt\": \"progress\", \"running\": true}\n");
    tee.write("  Scan gestartet: /m/a\n");
    EXPECT_EQ(console.take_lines().size(), 2u);
    for (auto channel : scanner::logging::kLogChannels) {
        EXPECT_EQ(scanner::logging::get_log_size(channel), 0u) << channel;
    }
}

TEST_F(ScannerProcessTest, ProgressCarriesTheStateWithoutPerformanceSummaryAndEvtLast) {
    // The sample's members are running, phase, processed and total files, in that order: 2 of 5
    // files here. A fifth one, used further down, counts the ended runs.
    orchestrator.current = {true, "processing", 2, 5};
    orchestrator.current_file = "zahnrad.stl";
    _send_progress(100.0);
    const Lines expected = {line_of(Json{{"running", true},
                                         {"phase", "processing"},
                                         {"folder", "/m/Zahnräder"},
                                         {"total_files", 5},
                                         {"processed", 2},
                                         {"current_file", "zahnrad.stl"},
                                         {"queue", Json::array({"/m/Zahnräder"})},
                                         {"processing_duration", nullptr},
                                         {"evt", "progress"}})};
    EXPECT_EQ(out.take_lines(), expected);
}

// The interval runs from the last event sent, not from the last call, and exactly half a second is
// enough. After 100.0, 100.3 is dropped and 100.5 goes out; 100.99 is then only 0.49 later and is
// dropped, and 101.0 passes.
TEST_F(ScannerProcessTest, ProgressGoesOutAtMostOnceInHalfASecond) {
    const struct {
        double now;
        bool sent;
    } calls[] = {{100.0, true}, {100.3, false}, {100.5, true}, {100.99, false},
                 {101.0, true}, {101.2, false}, {250.0, true}};
    for (const auto& call : calls) {
        _send_progress(call.now);
        EXPECT_EQ(out.take_lines().size(), call.sent ? 1u : 0u) << call.now;
    }
}

// Builds the expected progress line from the fake's own snapshot. It works on a copy because
// control() is not const; the copy lives until its callback has returned.
std::string progress_of(const FakeOrchestrator& o) {
    FakeOrchestrator copy = o;
    Json event = copy.control().snapshot();
    event.erase("perf_summary");
    event["evt"] = "progress";
    return line_of(event);
}

// The steps share one previous sample, so their order matters: a row describes the change from the
// row before it. scan_completes is the rise of the ended-run counter, so going from 3 to 5 gives
// two events. A rise also forces a progress event, even when the other four members are unchanged.
TEST_F(ScannerProcessTest, TheMonitorReportsChangesOfTheFourSampledMembersAndTheEndOfEveryRun) {
    const std::string complete = line_of(Json{{"evt", "scan_complete"}});
    struct Step {
        ProgressSample sample;
        std::string current_file;
        bool progress;
        int scan_completes;
    };
    // Rows without a fifth number have zero ended runs.
    const std::vector<Step> steps = {
        {{false, "idle", 0, 0}, "", true, 0},  // the first cycle always reports
        {{false, "idle", 0, 0}, "", false, 0},
        {{true, "discovery", 0, 3}, "", true, 0},
        {{true, "processing", 0, 3}, "a.stl", true, 0},
        {{true, "processing", 0, 3}, "b.stl", false, 0},  // current_file alone
        {{true, "processing", 3, 3}, "", true, 0},
        {{true, "discovery", 0, 2}, "", true, 0},  // the run's second folder
        {{true, "processing", 2, 2}, "", true, 0},
        {{false, "idle", 2, 2, 1}, "", true, 1},
        {{false, "idle", 2, 2, 1}, "", false, 0},
        {{false, "idle", 4, 4, 2}, "", true, 1},  // a run begun and ended between samples
        {{false, "idle", 4, 4, 3}, "", true, 1},  // an unchanged rescan between samples
        {{false, "idle", 1, 1, 5}, "", true, 2},  // two runs between samples
        {{true, "discovery", 0, 0, 5}, "", true, 0},
        {{true, "discovery", 0, 0, 6}, "", true, 1},  // one run ended, the next begun
    };
    std::optional<ProgressSample> previous;
    double now = 10.0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        orchestrator.current = steps[i].sample;
        orchestrator.current_file = steps[i].current_file;
        // A step of one second keeps the half-second limit from hiding an expected event.
        _progress_cycle(previous, now += 1.0);
        Lines expected;
        if (steps[i].progress) expected.push_back(progress_of(orchestrator));
        // The progress event comes first, so the parent has the final state before it hears that
        // the run is over.
        for (int n = 0; n < steps[i].scan_completes; ++n) expected.push_back(complete);
        EXPECT_EQ(out.take_lines(), expected) << "step " << i;
    }
}

// With no previous sample the ended runs are counted from zero, so a counter of 1 gives one
// scan_complete in the very first cycle.
TEST_F(ScannerProcessTest, ARunEndedBeforeTheFirstSampleIsReportedByIt) {
    orchestrator.current = {false, "idle", 1, 1, 1};
    std::optional<ProgressSample> previous;
    _progress_cycle(previous, 11.0);
    EXPECT_EQ(out.take_lines(),
              (Lines{progress_of(orchestrator), line_of(Json{{"evt", "scan_complete"}})}));
}

TEST_F(ScannerProcessTest, AFailingCycleIsLoggedAndTheNextCycleReportsAgain) {
    ipc_test::LogCapture log;
    // Compared with this sample, the new one has one more ended run; that report must survive both
    // failures.
    std::optional<ProgressSample> previous = ProgressSample{true, "processing", 1, 2};
    orchestrator.current = {false, "idle", 2, 2, 1};
    double now = 10.0;

    orchestrator.fail_sample = true;
    _progress_cycle(previous, now += 1.0);
    orchestrator.fail_sample = false;
    orchestrator.fail_snapshot = true;
    _progress_cycle(previous, now += 1.0);
    // A failing snapshot must hold back scan_complete too, and the sample must not count as
    // reported, or the end of the run would be lost.
    EXPECT_TRUE(out.take_lines().empty());
    EXPECT_EQ(log.count("ERROR scanner: progress monitor error"), 2u);

    // The end of the run is still reported once the state can be read.
    orchestrator.fail_snapshot = false;
    _progress_cycle(previous, now += 1.0);
    EXPECT_EQ(out.take_lines(),
              (Lines{progress_of(orchestrator), line_of(Json{{"evt", "scan_complete"}})}));
}

TEST_F(ScannerProcessTest, TheMonitorGoesOnWhenTheSupervisorIsGone) {
    ::signal(SIGPIPE, SIG_IGN);  // as the scanner process does
    // With SIGPIPE ignored, a write to the pipe now fails with EPIPE instead of ending the
    // process.
    out.close_read();
    std::optional<ProgressSample> previous;
    double now = 10.0;
    // Switching between running and idle gives every cycle a change to send.
    for (bool running : {true, false, true}) {
        orchestrator.current = {running, running ? "processing" : "idle", 0, 0};
        EXPECT_NO_THROW(_progress_cycle(previous, now += 1.0));
        // The sample counts as seen although its event could not be delivered, unlike after an
        // exception.
        EXPECT_EQ(previous, orchestrator.current);
    }
    EXPECT_FALSE(conn.connected());
}

// The guard of the scanner's and the watcher's main: the status passes
// through, a failure that escapes is one line on standard error and status 1.
TEST(ScannerProgram, AFailureThatEscapesIsReportedAndEndsWithStatusOne) {
    // The throwing lambdas need their "-> int": without a return statement they would have the
    // type void and would not fit std::function<int()>.
    const struct {
        const char* what;
        std::function<int()> run;
        int status;
        std::string err;
    } cases[] = {
        {"ends normally", [] { return 0; }, 0, ""},
        {"status passes through", [] { return 3; }, 3, ""},
        {"exception", []() -> int { throw std::runtime_error("no database"); }, 1,
         "Watcher process failed: Error: no database\n"},
        {"anything thrown", []() -> int { throw 7; }, 1,
         "Watcher process failed: Error: unknown failure\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // The name given here opens the message. A thrown value that is not an exception has no
        // text, so it is reported as "unknown failure". A returned 3 is a status, not a failure,
        // and prints nothing.
        const int status = status_reporting_failure("Watcher process", c.run);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
}

}  // namespace
}  // namespace scanner::scanner_process
