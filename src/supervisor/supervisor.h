// brimlow-core's heart: the three children brimlow-api, brimlow-scanner and
// brimlow-watcher, each behind a ChildProcess handle, the relay of the
// channel between them, the status and figures it keeps for the API, and the
// ordered stop of everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ipc/child_process.h"
#include "supervisor/outbox.h"

namespace supervisor {

struct SupervisorOptions {
    std::filesystem::path child_dir;    // holds brimlow-api, -scanner and -watcher
    std::vector<std::string> api_args;  // passed to brimlow-api unchanged
    core::ipc::ChildProcessOptions child_options;
};

class Supervisor {
  public:
    explicit Supervisor(SupervisorOptions options);
    // Stops every child that still runs.
    ~Supervisor();

    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts the three children at once; starts nothing once a stop has
    // begun. Throws when one cannot be started.
    void start();
    // Watcher and scanner (side by side), then the API; runs once, later
    // callers wait for the first. A start or restart under way ends first, and
    // none follows. Safe from any thread, a child's callback too.
    void stop_all();
    // Blocks until stop_all has finished.
    void wait_until_stopped();
    bool stopped();

    // The message a child sent, as its reader hands it on.
    void on_message(const std::string& name, const core::ipc::Json& message);
    // A child's output ended without a stop.
    void on_crash(const std::string& name, std::optional<int> status);

    // Waits until the messages posted so far have left (tests).
    void flush_outboxes();
    core::ipc::ChildProcess& child(const std::string& name);

  private:
    void relay_from_api(const std::string& evt, const core::ipc::Json& message);
    void relay_from_scanner(const std::string& evt, const core::ipc::Json& message);
    void relay_from_watcher(const std::string& evt, const core::ipc::Json& message);
    void on_ready(const std::string& name, const core::ipc::Json& message);
    void on_fatal_error(const std::string& name, const core::ipc::Json& message);
    void on_metrics(const std::string& name, const core::ipc::Json& message);
    void post(const std::string& target, core::ipc::Json message);
    // A "scan" for the scanner: held while it is down, sent once it is ready.
    void post_scan(core::ipc::Json command);
    void note_scan_progress(const core::ipc::Json& progress);
    void hold_interrupted_scan();
    void send_held_scans();
    core::ipc::Json supervisor_status_event();
    void set_status(const std::string& name, const char* key, core::ipc::Json value);
    bool stopping();
    // Sets the child's restart delay back to its first value when it ran
    // steadily after its "ready"; forgets that "ready".
    void judge_run_after_ready(const std::string& name);

    SupervisorOptions options_;
    std::map<std::string, std::unique_ptr<core::ipc::ChildProcess>> children_;
    std::map<std::string, std::unique_ptr<Outbox>> outboxes_;

    std::mutex state_mutex_;
    core::ipc::Json processes_ = core::ipc::Json::object();  // name -> status object
    core::ipc::Json metrics_ = core::ipc::Json::object();    // name -> latest figures
    core::ipc::Json gcode_folders_;                          // the last "set_gcode_folders"
    // The folders of the scan the scanner last reported running (the one
    // being scanned, then those queued): asked for again after its crash.
    std::vector<std::string> scanning_;
    // From the scanner's end until its next "ready": scans wait here.
    bool scanner_down_ = false;
    std::vector<std::string> held_scans_;
    // When each child's current process reported "ready".
    std::map<std::string, std::chrono::steady_clock::time_point> ready_at_;

    // Held while children start and while all stop, so that no child starts
    // once the stop is under way.
    std::mutex lifecycle_mutex_;
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    bool stopped_ = false;
};

}  // namespace supervisor
