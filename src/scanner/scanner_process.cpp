#include "scanner/scanner_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/config.h"
#include "core/database.h"
#include "core/database_check.h"
#include "core/ipc/child_log.h"
#include "core/ipc/process_figures.h"
#include "core/tee.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "scanner/config.h"
#include "scanner/orchestrator/orchestrator.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/starting_channel.h"
#include "scanner/throttling.h"
#include "util/clock.h"

namespace scanner::scanner_process {
namespace {

using core::ipc::ParentConnection;

struct ModuleState {
    std::atomic<ParentConnection*> parent_conn{nullptr};
    std::mutex control_lock;  // guards control
    ScanControl control;
    // Only the monitor thread reads and writes it.
    double last_progress_sent = 0.0;
};

ModuleState& state() {
    static ModuleState instance;
    return instance;
}

ScanControl control() {
    std::lock_guard lock(state().control_lock);
    return state().control;
}

void log_line(const std::string& text) { logging::_print(text); }

// Null, an empty text and an empty array count as an absent member.
bool is_empty_member(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    return value.is_null() || (value.is_array() && value.empty());
}

// The text of the "folder" member, empty when it is empty or absent.
std::string folder_member(const Json& msg) {
    auto found = msg.find("folder");
    if (found == msg.end() || is_empty_member(*found)) return {};
    if (!found->is_string()) throw std::invalid_argument("\"folder\" is not a text");
    return found->get<std::string>();
}

// The entries of the "folders" member, none when it is empty or absent.
std::vector<Json> folders_member(const Json& msg) {
    auto found = msg.find("folders");
    if (found == msg.end() || is_empty_member(*found)) return {};
    if (!found->is_array()) throw std::invalid_argument("\"folders\" is not an array");
    return {found->begin(), found->end()};
}

// The folders to queue: the entries that are not empty, in their order.
std::vector<std::string> folders_to_queue(const std::vector<Json>& entries) {
    std::vector<std::string> folders;
    for (const Json& entry : entries) {
        if (entry.is_null()) continue;
        if (!entry.is_string())
            throw std::invalid_argument("a folder of \"folders\" is not a text");
        if (!entry.get_ref<const std::string&>().empty()) folders.push_back(entry);
    }
    return folders;
}

void _do_scan(const std::string& folder_path) {
    scanner::config::apply_scanner_config();
    control().start_scan(folder_path);
    log_line("  Scan gestartet: " + folder_path);
}

void _do_scan_all(const std::vector<Json>& folder_paths) {
    const std::vector<std::string> folders = folders_to_queue(folder_paths);
    scanner::config::apply_scanner_config();
    if (folders.empty()) return;
    control().start_scan_all(folders);
    log_line("  Scan gestartet: " + std::to_string(folders.size()) + " Ordner");
}

void _do_cancel(const std::string& folder_path) {
    // An empty folder names nothing: handed on, the clean-up would treat ""
    // as a folder of its own.
    if (folder_path.empty()) return;
    control().cancel_scan(folder_path);
    log_line("  Scan abgebrochen: " + folder_path);
}

void send_status(std::string_view scan_state) {
    if (ParentConnection* conn = parent_connection()) conn->send_status(scan_state);
}

void _do_pause() {
    log_line("  Scanner pausiert");
    send_status("paused");
}

void _do_resume() {
    log_line("  Scanner fortgesetzt");
    send_status("scanning");
}

void _do_config_reload() {
    core::config::reload_config();
    scanner::config::apply_scanner_config();
    log_line("  Scanner-Config neu geladen");
}

void send_event(const Json& event) {
    if (ParentConnection* conn = parent_connection()) conn->send(event);
}

}  // namespace

ScanControl orchestrator_control() {
    auto db_path = [] { return core::config::DB_PATH().string(); };
    auto thumb_dir = [] { return core::config::THUMB_DIR().string(); };
    return ScanControl{
        .start_scan =
            [=](const std::string& folder) {
                orchestrator::start_scan(folder, db_path(), thumb_dir());
            },
        .start_scan_all =
            [=](const std::vector<std::string>& folders) {
                Json entries = Json::array();
                for (const std::string& folder : folders) entries.push_back({{"path", folder}});
                orchestrator::start_scan_all(entries, db_path(), thumb_dir());
            },
        .cancel_scan =
            [=](const std::string& folder) {
                orchestrator::cancel_scan(folder, db_path(), thumb_dir());
            },
        .sample =
            [] {
                return orchestrator::with_scan_state([](const orchestrator::ScanState& live) {
                    return ProgressSample{live.running, live.phase, live.processed,
                                          live.total_files, live.runs_ended};
                });
            },
        .snapshot = [] { return orchestrator::get_scan_progress(); },
    };
}

void set_parent_connection(ParentConnection* conn) { state().parent_conn = conn; }

ParentConnection* parent_connection() { return state().parent_conn; }

void set_scan_control(ScanControl control) {
    std::lock_guard lock(state().control_lock);
    state().control = std::move(control);
}

void reset_progress_clock() { state().last_progress_sent = 0.0; }

void _ipc_print(const logging::PrintCall& call) {
    const std::string message = logging::print_message(call);
    if (parent_connection()) {
        _ipc_push_log("scanner", message);
        return;
    }
    // Standard output is the channel's, even before the channel exists.
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void _ipc_push_log(std::string_view channel, std::string_view msg, std::string_view level) {
    if (ParentConnection* conn = parent_connection()) conn->send_log(channel, msg, level);
}

void _handle_command(const Json& msg) {
    auto found = msg.find("cmd");
    const std::string cmd =
        found != msg.end() && found->is_string() ? found->get<std::string>() : "";
    if (cmd == "scan") {
        std::vector<Json> folders = folders_member(msg);
        if (!folders.empty()) {
            _do_scan_all(folders);
        } else if (std::string folder = folder_member(msg); !folder.empty()) {
            _do_scan(folder);
        }
    } else if (cmd == "cancel") {
        _do_cancel(folder_member(msg));
    } else if (cmd == "pause") {
        _do_pause();
    } else if (cmd == "resume") {
        _do_resume();
    } else if (cmd == "config_changed") {
        _do_config_reload();
    }
    // "shutdown" ends the listener; nothing to do here.
}

void _send_progress(double now) {
    ModuleState& module = state();
    if (now - module.last_progress_sent < _progress_interval) return;
    module.last_progress_sent = now;
    Json event = control().snapshot();
    event.erase("perf_summary");
    event["evt"] = "progress";
    send_event(event);
}

void _progress_cycle(std::optional<ProgressSample>& previous, double now) {
    try {
        const ProgressSample sample = control().sample();
        if (previous && *previous == sample) return;
        _send_progress(now);
        // Before the first sample no run had ended: the count starts with the process.
        const long long ended = sample.runs_ended - (previous ? previous->runs_ended : 0);
        for (long long run = 0; run < ended; ++run) send_event(Json{{"evt", "scan_complete"}});
        previous = sample;
    } catch (...) {
        core::ipc::log(core::ipc::LogLevel::error, "scanner", "progress monitor error",
                       core::ipc::current_exception_trace());
    }
}

ProgressMonitor::ProgressMonitor() : thread_([this] { loop(); }) {}

ProgressMonitor::~ProgressMonitor() {
    {
        std::lock_guard guard(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressMonitor::loop() {
    core::ipc::name_this_thread("progress-monitor");
    std::optional<ProgressSample> previous;
    for (;;) {
        {
            std::unique_lock guard(mutex_);
            if (wake_.wait_for(guard, std::chrono::seconds(1), [this] { return ending_; })) return;
        }
        _progress_cycle(previous, util::monotonic_seconds());
    }
}

namespace {

// The renderer check: true when all three programs are there. A missing one
// is reported as one fatal "error" event; other failures reach the caller.
bool renderers_present(ParentConnection& conn) {
    try {
        renderer::require_native_renderers();
        return true;
    } catch (const std::system_error&) {
        throw;  // the search itself failed: not a missing program
    } catch (const std::runtime_error& missing) {
        conn.send_error(missing.what(), true);
        return false;
    }
}

}  // namespace

int run_scanner_process(ScanControl control) {
    constexpr const char* kExitLine = "Scanner process exiting.";
    core::ipc::setup_child_logging("scanner");
    core::config::init();
    // Threads started later take over the lowered priority of this one.
    throttling::_nice_worker();
    logging::set_print_function(_ipc_print);
    StartingChannel& channel = StartingChannel::start(_handle_command, kExitLine);
    // A damaged file is the API's to move aside: never set up the schema in it.
    core::database_check::wait_for_sound_database();
    core::database::init_db();

    set_scan_control(std::move(control));
    ParentConnection& conn = channel.connection();
    set_parent_connection(&conn);
    if (!renderers_present(conn)) return 1;
    conn.send_ready();
    channel.open();

    ProgressMonitor monitor;
    auto metrics = core::ipc::start_metrics_thread(conn);
    channel.wait_for_end();
    core::tee::write_stderr_line(kExitLine);
    return 0;
}

void end_process(int status) {
    // Scan threads are not unwound: their renderers go first, before the
    // folder they may be writing into.
    platform::end_running_children();
    try {
        std::error_code ignored;
        std::filesystem::remove_all(platform::private_temp_dir(), ignored);
    } catch (const std::exception&) {
        // No private folder could be made, so there is none to remove.
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

int status_reporting_failure(std::string_view what, const std::function<int()>& run) {
    try {
        return run();
    } catch (...) {
        core::tee::write_stderr_line(std::string(what) +
                                     " failed: " + core::ipc::current_exception_trace());
    }
    return 1;
}

void run_scanner_program() {
    end_process(status_reporting_failure(
        "Scanner process", [] { return run_scanner_process(orchestrator_control()); }));
}

}  // namespace scanner::scanner_process
