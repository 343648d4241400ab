#include "supervisor/supervisor.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/ipc/child_log.h"
#include "util/time_text.h"

namespace supervisor {

using core::ipc::format_text;
using core::ipc::Json;
using core::ipc::LogLevel;

namespace {

constexpr const char* kChildNames[] = {"api", "scanner", "watcher"};

// A child that ends sooner than this (in seconds of its handle) after its
// "ready" failed to start all the same: an API that cannot bind its port
// sends "ready" and ends at once, and a delay reset by each "ready" would
// start it again every second for ever.
constexpr int kSteadyRunSeconds = 5;

// A copy of the message with "evt" replaced by the command name, the other
// members kept in their order. The command is the relay's: a "cmd" member of
// the message never replaces it.
Json as_command(const char* cmd, const Json& message) {
    Json command{{"cmd", cmd}};
    for (const auto& [key, value] : message.items()) {
        if (key != "evt" && key != "cmd") command[key] = value;
    }
    return command;
}

std::string text_member(const Json& message, const char* key) {
    auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : "";
}

// More folders than a library has: a scanner down for long collects no
// more than this of the scans asked for meanwhile.
constexpr std::size_t kMaxHeldScanFolders = 10000;

// The folders a "scan" command or a running "progress" names: "folder", then
// the texts of "folders" and of "queue".
std::vector<std::string> named_folders(const Json& message) {
    std::vector<std::string> folders;
    if (std::string folder = text_member(message, "folder"); !folder.empty())
        folders.push_back(std::move(folder));
    for (const char* key : {"folders", "queue"}) {
        auto list = message.find(key);
        if (list == message.end() || !list->is_array()) continue;
        for (const Json& entry : *list) {
            if (entry.is_string() && !entry.get_ref<const std::string&>().empty())
                folders.push_back(entry.get<std::string>());
        }
    }
    return folders;
}

// Adds the folders not yet in `into`, up to the bound; the number left out.
std::size_t add_new_folders(std::vector<std::string>& into,
                            const std::vector<std::string>& folders) {
    std::size_t left_out = 0;
    for (const std::string& folder : folders) {
        if (std::find(into.begin(), into.end(), folder) != into.end()) continue;
        if (into.size() >= kMaxHeldScanFolders) {
            ++left_out;
            continue;
        }
        into.push_back(folder);
    }
    return left_out;
}

}  // namespace

Supervisor::Supervisor(SupervisorOptions options) : options_(std::move(options)) {
    for (const char* name : kChildNames) {
        std::vector<std::string> args{
            (options_.child_dir / ("brimlow-" + std::string(name))).string()};
        if (std::string_view(name) == "api") {
            args.insert(args.end(), options_.api_args.begin(), options_.api_args.end());
        }
        children_[name] = std::make_unique<core::ipc::ChildProcess>(
            args, name,
            [this](const std::string& child, const Json& msg) { on_message(child, msg); },
            [this](const std::string& child, std::optional<int> status) {
                on_crash(child, status);
            },
            options_.child_options);
        outboxes_[name] = std::make_unique<Outbox>(*children_[name]);
        processes_[name] = Json{{"status", "stopped"}, {"pid", nullptr}, {"restarts", 0}};
    }
}

Supervisor::~Supervisor() {
    stop_all();
    for (auto& [name, outbox] : outboxes_) outbox->close();
    children_.clear();  // waits for the readers, which may still post
}

void Supervisor::start() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (stopping()) return;
    for (const char* name : kChildNames) {
        set_status(name, "status", "starting");
        children_.at(name)->start();
        set_status(name, "pid", *children_.at(name)->pid());
    }
}

void Supervisor::stop_all() {
    {
        std::unique_lock guard(stop_mutex_);
        if (stopping_) {
            stop_changed_.wait(guard, [this] { return stopped_; });
            return;
        }
        stopping_ = true;
    }
    // Before any child stops: a restart waiting in its delay (an API that
    // ended just before) would otherwise start a child while the others stop.
    for (auto& [name, child] : children_) child->forbid_restart();
    std::lock_guard lifecycle(lifecycle_mutex_);
    std::thread watcher([this] { children_.at("watcher")->stop(); });
    std::thread scanner([this] { children_.at("scanner")->stop(); });
    watcher.join();
    scanner.join();
    children_.at("api")->stop();
    for (const char* name : kChildNames) set_status(name, "status", "stopped");
    {
        std::lock_guard guard(stop_mutex_);
        stopped_ = true;
    }
    stop_changed_.notify_all();
}

void Supervisor::wait_until_stopped() {
    std::unique_lock guard(stop_mutex_);
    stop_changed_.wait(guard, [this] { return stopped_; });
}

bool Supervisor::stopped() {
    std::lock_guard guard(stop_mutex_);
    return stopped_;
}

bool Supervisor::stopping() {
    std::lock_guard guard(stop_mutex_);
    return stopping_;
}

void Supervisor::on_message(const std::string& name, const Json& message) {
    if (!message.is_object()) return;
    std::string evt = text_member(message, "evt");
    if (evt == "ready") {
        on_ready(name, message);
    } else if (evt == "error") {
        if (message.value("fatal", false) == true) on_fatal_error(name, message);
    } else if (evt == "metrics") {
        on_metrics(name, message);
    } else if (name == "api") {
        relay_from_api(evt, message);
    } else if (name == "scanner") {
        relay_from_scanner(evt, message);
    } else if (name == "watcher") {
        relay_from_watcher(evt, message);
    }
}

void Supervisor::on_ready(const std::string& name, const Json& message) {
    Json gcode_folders;
    {
        std::lock_guard guard(state_mutex_);
        ready_at_[name] = std::chrono::steady_clock::now();
        Json& process = processes_[name];
        process["status"] = "running";
        process["pid"] =
            message.contains("pid") ? message["pid"] : Json(children_.at(name)->pid().value_or(0));
        process.erase("error");
        gcode_folders = gcode_folders_;
    }
    post("api", Json{{"evt", "service_status"}, {"service", name}, {"status", "running"}});
    post("api", supervisor_status_event());
    // A new watcher knows no G-code folders until it is told again.
    if (name == "watcher" && !gcode_folders.is_null()) post("watcher", gcode_folders);
    if (name == "scanner") send_held_scans();
}

// A child that cannot start would otherwise be restarted every 30 s for ever
// without anyone seeing why.
void Supervisor::on_fatal_error(const std::string& name, const Json& message) {
    std::string text = text_member(message, "msg");
    core::ipc::log(LogLevel::error, "ipc",
                   format_text("[%s] fatal error, not restarted: %s", name.c_str(), text.c_str()));
    children_.at(name)->set_auto_restart(false);
    {
        std::lock_guard guard(state_mutex_);
        processes_[name]["status"] = "failed";
        processes_[name]["error"] = text;
    }
    post("api", supervisor_status_event());
}

void Supervisor::on_metrics(const std::string& name, const Json& message) {
    Json figures = message;
    figures.erase("evt");
    Json event{{"evt", "process_metrics"}};
    {
        std::lock_guard guard(state_mutex_);
        metrics_[name] = figures;
        for (const char* child : kChildNames) {
            if (metrics_.contains(child)) event[child] = metrics_[child];
        }
    }
    post("api", std::move(event));
}

void Supervisor::relay_from_api(const std::string& evt, const Json& message) {
    if (evt == "scan_request") {
        post_scan(as_command("scan", message));
    } else if (evt == "cancel_scan") {
        std::string folder = text_member(message, "folder");
        if (folder.empty()) return;
        {
            std::lock_guard guard(state_mutex_);
            std::erase(held_scans_, folder);
        }
        post("scanner", Json{{"cmd", "cancel"}, {"folder", folder}});
    } else if (evt == "config_changed") {
        post("scanner", Json{{"cmd", "config_changed"}});
        post("watcher", Json{{"cmd", "config_changed"}});
    } else if (evt == "set_gcode_folders") {
        Json command = as_command("set_gcode_folders", message);
        {
            std::lock_guard guard(state_mutex_);
            gcode_folders_ = command;
        }
        post("watcher", std::move(command));
    } else if (evt == "watcher_lock_paths") {
        post("watcher", as_command("lock_paths", message));
    } else if (evt == "watcher_unlock_paths") {
        post("watcher", as_command("unlock_paths", message));
    } else if (evt == "heartbeat") {
        set_status("api", "heartbeat", util::local_iso_now());
    } else if (evt == "restart_requested") {
        // Everything stops: no new API. Asked first so that this reader does
        // not wait for a stop that is waiting for its child.
        if (stopping()) return;
        std::lock_guard lifecycle(lifecycle_mutex_);
        if (stopping()) return;
        core::ipc::log(LogLevel::info, "ipc", "[api] restart requested");
        {
            std::lock_guard guard(state_mutex_);
            ready_at_.erase("api");  // the new process has yet to report its own
        }
        set_status("api", "status", "starting");
        children_.at("api")->restart({{"BRIMLOW_RESTARTED", "1"}});
        set_status("api", "pid", children_.at("api")->pid().value_or(0));
    } else if (evt == "shutdown_requested") {
        // Stopped from inside this callback: the API's reader sees its end
        // only afterwards, as the end of a stopped process, never as a crash.
        core::ipc::log(LogLevel::info, "ipc", "[api] shutdown requested");
        stop_all();
    }
}

void Supervisor::relay_from_scanner(const std::string& evt, const Json& message) {
    if (evt == "progress") {
        note_scan_progress(message);
    } else if (evt == "scan_complete") {
        std::lock_guard guard(state_mutex_);
        scanning_.clear();
    }
    if (evt == "progress" || evt == "scan_complete" || evt == "log") post("api", message);
}

void Supervisor::note_scan_progress(const Json& progress) {
    const bool running = progress.value("running", false) == true;
    std::vector<std::string> folders =
        running ? named_folders(progress) : std::vector<std::string>{};
    std::lock_guard guard(state_mutex_);
    scanning_.clear();
    add_new_folders(scanning_, folders);
}

// Between the scanner's end and its next "ready" its outbox would drop the
// command ("process not running"); the scan would never happen.
void Supervisor::post_scan(Json command) {
    bool held = false;
    std::size_t left_out = 0;
    {
        std::lock_guard guard(state_mutex_);
        held = scanner_down_ || !children_.at("scanner")->is_alive();
        if (held) left_out = add_new_folders(held_scans_, named_folders(command));
    }
    if (!held) {
        post("scanner", std::move(command));
    } else if (left_out > 0) {
        core::ipc::log(
            LogLevel::warning, "ipc",
            format_text("[scanner] %zu folders to scan dropped: too many held", left_out));
    }
}

// The scan a crash cut short (the folder being scanned and those queued) is
// asked for again once the scanner is back.
void Supervisor::hold_interrupted_scan() {
    std::lock_guard guard(state_mutex_);
    scanner_down_ = true;
    add_new_folders(held_scans_, scanning_);
    scanning_.clear();
}

void Supervisor::send_held_scans() {
    std::vector<std::string> folders;
    {
        std::lock_guard guard(state_mutex_);
        scanner_down_ = false;
        folders.swap(held_scans_);
    }
    if (folders.empty()) return;
    core::ipc::log(LogLevel::info, "ipc",
                   format_text("[scanner] %zu folders to scan sent again", folders.size()));
    post("scanner", Json{{"cmd", "scan"}, {"folders", folders}});
}

void Supervisor::relay_from_watcher(const std::string& evt, const Json& message) {
    if (evt == "file_changed") {
        post_scan(Json{{"cmd", "scan"}, {"folders", message.value("folders", Json::array())}});
    } else if (evt == "gcode_detected" || evt == "log") {
        post("api", message);
    } else if (evt == "status") {
        Json status = message;
        status["source"] = "watcher";
        post("api", std::move(status));
    }
}

// Runs on the ended child's reader before its restart takes the delay.
void Supervisor::judge_run_after_ready(const std::string& name) {
    std::optional<std::chrono::steady_clock::time_point> ready_at;
    {
        std::lock_guard guard(state_mutex_);
        if (auto found = ready_at_.find(name); found != ready_at_.end()) {
            ready_at = found->second;
            ready_at_.erase(found);
        }
    }
    if (ready_at && std::chrono::steady_clock::now() - *ready_at >=
                        kSteadyRunSeconds * options_.child_options.second) {
        children_.at(name)->reset_backoff();
    }
}

void Supervisor::on_crash(const std::string& name, std::optional<int> status) {
    judge_run_after_ready(name);
    bool restarting = children_.at(name)->auto_restart();
    if (name == "scanner") hold_interrupted_scan();
    {
        std::lock_guard guard(state_mutex_);
        Json& process = processes_[name];
        if (process["status"] != "failed") process["status"] = "crashed";
        process["exit_code"] = status ? Json(*status) : Json(nullptr);
        if (restarting) process["restarts"] = process["restarts"].get<int>() + 1;
    }
    post("api", Json{{"evt", "service_status"}, {"service", name}, {"status", "crashed"}});
    post("api", supervisor_status_event());
}

void Supervisor::post(const std::string& target, Json message) {
    outboxes_.at(target)->post(std::move(message));
}

Json Supervisor::supervisor_status_event() {
    std::lock_guard guard(state_mutex_);
    return Json{{"evt", "supervisor_status"}, {"processes", processes_}};
}

void Supervisor::set_status(const std::string& name, const char* key, Json value) {
    std::lock_guard guard(state_mutex_);
    processes_[name][key] = std::move(value);
}

void Supervisor::flush_outboxes() {
    for (auto& [name, outbox] : outboxes_) outbox->flush();
}

core::ipc::ChildProcess& Supervisor::child(const std::string& name) { return *children_.at(name); }

}  // namespace supervisor
