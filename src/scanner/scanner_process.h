// The work of the brimlow-scanner program: its start-up, the forwarding of
// every scan log line to the supervisor as a "log" event, the commands the
// supervisor sends ("scan", "cancel", "pause", "resume", "config_changed",
// "shutdown") and the "progress" and "scan_complete" reports of its monitor.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ipc/parent_connection.h"
#include "scanner/logging.h"

namespace scanner::scanner_process {

using Json = nlohmann::ordered_json;

// The four scan-state members whose change the monitor reports, and the
// count of runs ended, which tells of every run however short.
struct ProgressSample {
    bool running = false;
    std::string phase;
    long long processed = 0;
    long long total_files = 0;
    long long runs_ended = 0;
    bool operator==(const ProgressSample&) const = default;
};

// What the commands and the monitor need of the scan orchestrator, always
// passing the shared database and thumbnail folder. The program binds the
// real orchestrator; tests put their own in its place.
struct ScanControl {
    std::function<void(const std::string& folder)> start_scan;
    std::function<void(const std::vector<std::string>& folders)> start_scan_all;
    std::function<void(const std::string& folder)> cancel_scan;
    // The four sampled members, read together under the scan-state lock.
    std::function<ProgressSample()> sample;
    // A copy of every scan-state member in its order, taken under the lock.
    std::function<Json()> snapshot;
};

// The scan orchestrator of this process, acting on DB_PATH and THUMB_DIR.
ScanControl orchestrator_control();

// ---- module state ----

// The connection to the supervisor, or none (nullptr). Set once at start-up
// before any thread that reads it runs.
void set_parent_connection(core::ipc::ParentConnection* conn);
core::ipc::ParentConnection* parent_connection();

// The orchestrator the commands and the monitor act on.
void set_scan_control(ScanControl control);

// Least number of seconds between two "progress" events.
inline constexpr double _progress_interval = 0.5;

// Tests: forgets when the last "progress" event went out.
void reset_progress_clock();

// ---- log forwarding ----

// The scanner package's print in this process: the values joined by one blank
// become one "log" event of channel "scanner", level "info"; print options do
// not matter. Without a connection the line goes to standard error.
void _ipc_print(const logging::PrintCall& call);

// Sends one "log" event; without a connection the entry is dropped.
void _ipc_push_log(std::string_view channel, std::string_view msg, std::string_view level = "info");

// ---- commands ----

// The connection's on_command: runs the command named by "cmd" (exact,
// case-sensitive); anything else is ignored. Failures reach the caller.
void _handle_command(const Json& msg);

// ---- progress ----

// Sends one "progress" event (every scan-state member but "perf_summary",
// then "evt") unless one went out less than _progress_interval seconds
// before `now` (monotonic seconds).
void _send_progress(double now);

// One cycle of the monitor: samples the scan state and, when the sample
// differs from `previous`, sends "progress" and then one "scan_complete" for
// every run that ended since `previous` (a run begun and ended between two
// samples included). A failure is logged and leaves `previous` as it was, so
// the next cycle tries again; the monitor never dies of it.
void _progress_cycle(std::optional<ProgressSample>& previous, double now);

// The "progress-monitor" thread: one cycle every second from one second after
// its start. Destroying the object ends the thread at once.
class ProgressMonitor {
  public:
    ProgressMonitor();
    ~ProgressMonitor();
    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;

  private:
    void loop();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread thread_;
};

// ---- the program ----

// Runs the whole program: start-up, "ready", the monitor and metrics threads
// and the command loop until "shutdown" or the end of standard input, acting
// on the orchestrator through `control`. Returns the exit status: 0 after the
// command loop, 1 when a renderer program is missing (after one fatal "error"
// event). Any other failure is thrown to the caller. The connection lives on
// to the end of the process, as scan threads may still report through it.
int run_scanner_process(ScanControl control);

// Ends the process with `status` at once: the scan worker and its pool may
// still be working, so no static object is destroyed under them. Ends the
// programs they run, then removes the process's private temporary folder, as
// a normal exit would.
[[noreturn]] void end_process(int status);

// Runs `run` and returns its status; a failure that escapes it is written to
// standard error as "<what> failed: " with its trace and gives status 1.
int status_reporting_failure(std::string_view what, const std::function<int()>& run);

// The brimlow-scanner program: run_scanner_process on the real orchestrator,
// a failure that escapes reported as "Scanner process failed", then
// end_process with the status.
[[noreturn]] void run_scanner_program();

}  // namespace scanner::scanner_process
