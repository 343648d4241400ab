#include "api/api_process.h"

#include <cxxabi.h>
#include <signal.h>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "api/server.h"
#include "core/config.h"
#include "core/database.h"
#include "core/database_check.h"
#include "core/ipc/child_log.h"
#include "core/ipc/command_gate.h"
#include "core/ipc/parent_connection.h"
#include "core/ipc/process_figures.h"
#include "core/ipc_bridge/log_channels.h"
#include "core/ipc_bridge/relayed_state.h"
#include "core/ipc_bridge/requests.h"
#include "core/sqlite.h"
#include "core/startup.h"
#include "core/tee.h"
#include "http/access.h"
#include "http/application.h"
#include "http/http_server.h"
#include "platform/free_memory.h"
#include "platform/process.h"
#include "routes/browse.h"
#include "routes/files/move_reconcile.h"
#include "routes/settings/restart.h"
#include "routes/slicers.h"
#include "routes/transfer/update_install.h"
#include "routes/trash/startup.h"
#include "scanner/renderer/program_discovery.h"
#include "util/start_options.h"
#include "util/time_text.h"

namespace api {

namespace {

using core::tee::write_stderr_line;

// The failure being handled as its type and message.
std::string failure_report() {
    try {
        throw;
    } catch (const std::exception& e) {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string report = std::string(status == 0 ? name : typeid(e).name()) + ": " + e.what();
        std::free(name);
        return report;
    } catch (...) {
        return "unknown failure";
    }
}

std::string failure_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Appends "\nAPI CRASH: <time>\n<report>\n" to crash.log in the data
// directory, beside the logs; a log that cannot be written is passed over.
void append_crash_log(const std::string& report) {
    try {
        const auto folder = core::config::running_data_dir();
        std::filesystem::create_directories(folder);
        std::ofstream log(folder / "crash.log", std::ios::app | std::ios::binary);
        log << "\nAPI CRASH: " << util::local_log_time(std::chrono::system_clock::now()) << "\n"
            << report << "\n";
    } catch (...) {
        // The failure being recorded still ends the process.
    }
}

// A failure being handled that time may mend: the database busy or locked by
// another program (a database tool, a VACUUM, a second installation), a full
// disk, an input/output error.
bool is_passing_fault() {
    try {
        throw;
    } catch (const core::sqlite::Error& e) {
        return e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED || e.code() == SQLITE_FULL ||
               e.code() == SQLITE_IOERR;
    } catch (const std::system_error& e) {
        const std::error_condition condition = e.code().default_error_condition();
        return condition.category() == std::generic_category() &&
               (condition.value() == ENOSPC || condition.value() == EDQUOT ||
                condition.value() == EIO);
    } catch (...) {
        return false;
    }
}

// A failed start-up: on standard error, status 1. Only a failure that a new
// start cannot mend is fatal and sent as one "error" event, after which the
// supervisor gives the process up; after any other the supervisor starts it
// again with its growing pause, and the page comes back once the cause is gone.
[[noreturn]] void end_failed_startup(core::ipc::ParentConnection& conn, const std::string& stage) {
    const std::string text = failure_text();
    if (is_passing_fault()) {
        write_stderr_line(stage + " failed, tried again after a pause: " + text);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    write_stderr_line("FATAL: " + stage + " failed: " + text);
    write_stderr_line(failure_report());
    conn.send_error(stage + " failed: " + text, true);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Ends the process by the signal, as its default action would have.
[[noreturn]] void end_by_signal(int signal_number) {
    std::fflush(nullptr);
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    std::_Exit(128 + signal_number);
}

// What ends the API: the supervisor's stop ("shutdown" or the end of the
// channel), SIGTERM or SIGINT. While it serves, the server stops in order and
// its end then ends the process. Before that the start-up has no order to
// keep: the process ends at once, as the stop's kill would end it seconds
// later, so that a start waiting on a database locked by another program no
// longer holds up the stop of everything.
class ServingStop {
  public:
    void serve(http::HttpServer& server) {
        std::lock_guard lock(mutex_);
        server_ = &server;
    }
    void by_channel() {
        std::lock_guard lock(mutex_);
        if (server_ == nullptr) end_api_process(0);
        server_->stop();
    }
    void by_signal(int signal_number) {
        std::lock_guard lock(mutex_);
        if (server_ == nullptr) {
            platform::end_running_children();
            end_by_signal(signal_number);
        }
        server_->stop();
    }

  private:
    std::mutex mutex_;
    http::HttpServer* server_ = nullptr;
};

// SIGTERM and SIGINT are taken by a thread of their own from the start; the
// signal ends the process once the server it stopped has ended.
class SignalWatch {
  public:
    SignalWatch() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGUSR2);  // our own wake-up when no signal came
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    void watch(ServingStop& stop) {
        thread_ = std::thread([this, &stop] {
            core::ipc::name_this_thread("signal-watch");
            int signal_number = 0;
            sigwait(&set_, &signal_number);
            if (signal_number == SIGUSR2) return;
            received_ = signal_number;
            stop.by_signal(signal_number);
        });
    }
    // A start-up that failed ends the watch on its way out.
    ~SignalWatch() { end_watch(); }
    // Ends the watch; a signal that stopped the server then ends the process by it.
    void finish() {
        end_watch();
        if (received_ != 0) end_by_signal(received_);
    }

  private:
    void end_watch() {
        if (!thread_.joinable()) return;
        if (received_ == 0) pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }

    sigset_t set_{};
    std::thread thread_;
    std::atomic<int> received_{0};
};

// The end of serving, for a restart that waits for it: the server takes no
// new requests, and the handlers that run may finish (at most 5 seconds).
class ServingEnd {
  public:
    void finished() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
    }
    void wait(std::chrono::milliseconds at_most) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, at_most, [&] { return done_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
};

void load_application(std::unique_ptr<http::Application>& app) {
    core::config::init();
    try {
        http::ensure_access_token();
    } catch (const std::exception& e) {
        // Without a saved token only this machine reaches the API.
        write_stderr_line(std::string("  Zugriffsschlüssel konnte nicht gespeichert werden: ") +
                          e.what());
    }
    app = create_app();
}

void run_startup_routines() {
    // Before the server takes requests: a temporary now is nobody's.
    core::startup::remove_abandoned_temporaries();
    core::startup::StartupServices services;
    services.detect_all_slicers = [] { return routes::slicers::detect_all_slicers(); };
    services.start_drive_prescan = [] { routes::browse::start_drive_prescan(); };
    core::startup::run_api_startup(services);
}

// The new database in place of a damaged one is filled by a scan of every
// library folder; the scanner takes the request once it has started.
void rescan_into_new_database() {
    const auto folders = core::config::load_config().value("library_folders", core::ipc::Json());
    if (!folders.is_array() || folders.empty()) return;
    core::ipc_bridge::start_scan_all(folders);
}

int run_with_ipc(const util::StartOptions& options) {
    SignalWatch signals;
    core::ipc::setup_child_logging("api");
    // The channel is read from the start, so that a stop ends even a start-up
    // that waits; the supervisor's events wait in order until the API serves.
    auto events = std::make_shared<core::ipc::CommandGate>(
        [](const core::ipc::Json& msg) { core::ipc_bridge::handle_supervisor_event(msg); });
    auto conn = std::make_shared<core::ipc::ParentConnection>(
        [events](const core::ipc::Json& msg) { events->pass(msg); });
    core::ipc_bridge::set_parent_connection(conn);
    // Lives until the process ends: the listener and the signal watch use it.
    ServingStop& stop = *new ServingStop();
    std::thread([conn, &stop] {
        core::ipc::name_this_thread("ipc-listener");
        conn->listen();
        // The channel has ended (shutdown or the supervisor gone): so does the process.
        stop.by_channel();
    }).detach();
    signals.watch(stop);

    std::unique_ptr<http::Application> app;
    try {
        load_application(app);
    } catch (...) {
        end_failed_startup(*conn, "Import");
    }
    try {
        scanner::renderer::require_native_renderers();
        // Before the scanner and the watcher may set up the schema on a damaged file.
        const bool rebuilt = core::database_check::set_aside_damaged_database().has_value();
        core::database::init_db();
        if (rebuilt) core::startup::restore_library_folder_rows();
    } catch (...) {
        end_failed_startup(*conn, "Init");
    }
    // Before "ready", so no request and no scan meets a move that a kill cut short.
    routes::trash::reconcile_trash_folders();
    routes::files::reconcile_file_moves();
    run_startup_routines();

    const std::string port_text = std::to_string(options.port);
    // What the API writes to its console and standard error (with --debug, a
    // line per request) is shown in the debug monitor's "api" channel too.
    core::tee::copy_lines_to(
        [](std::string_view line) { core::ipc_bridge::push_log("api", line); });
    core::ipc_bridge::push_log("api", "API-Server gestartet (Port " + port_text + ")");
    core::ipc_bridge::push_log("api", "DB initialisiert, Thumbnail-Check im Hintergrund gestartet");
    if (core::config::debug_enabled()) core::ipc_bridge::push_log("api", "Debug-Modus aktiv");

    // Lives until the process ends: the listener thread may still stop it.
    http::HttpServer& server = *new http::HttpServer(
        *app.release(),
        {.host = options.host, .port = options.port, .workers = 64, .access_log = options.debug});
    // The port is bound before "ready", so that whoever acts on "ready" finds
    // it listening; a port in use (another installation holds it) still
    // sends "ready" and then ends the process, and the supervisor starts it
    // again.
    std::string bind_error;
    const bool bound = server.bind(bind_error);
    conn->send_ready(core::ipc::Json{{"port", options.port}});
    if (!bound) {
        write_stderr_line("ERROR: " + bind_error);
        return 1;
    }
    if (core::database_check::database_set_aside()) rescan_into_new_database();
    try {
        core::ipc_bridge::send_gcode_folders_config();
    } catch (...) {
        // The watcher keeps its folders until the next configuration change.
    }
    auto metrics = core::ipc::start_metrics_thread(*conn);
    stop.serve(server);
    events->open();
    // Lives until the process ends, like the server: the restart thread waits on it.
    ServingEnd& serving_end = *new ServingEnd();
    routes::settings::set_restart_exit([&server, &serving_end] {
        server.stop();
        serving_end.wait(std::chrono::seconds(5));
    });
    const bool served = server.run();
    serving_end.finished();
    conn->close();
    signals.finish();
    return served ? 0 : 1;
}

}  // namespace

int run_api_process(const std::vector<std::string>& args) {
    // Big answers then leave no arena holding their pages (see HttpServer).
    platform::hold_allocator_thresholds();
    const util::StartCommandLine command_line = util::parse_start_options(args);
    if (const auto status = util::answer_help_or_refusal(command_line, "brimlow-api",
                                                         "Brimlow — API Server (IPC Child)"))
        return *status;
    routes::transfer::set_launcher_arguments(args);
    if (!core::ipc::is_ipc_child()) {
        write_stderr_line(
            "FEHLER: brimlow-api muss als IPC-Child gestartet werden (via brimlow-core).");
        write_stderr_line("Starte stattdessen: brimlow-core");
        return 1;
    }
    try {
        return run_with_ipc(command_line.options);
    } catch (...) {
        const std::string report = failure_report();
        append_crash_log(report);
        write_stderr_line("Traceback: " + report);
        return 1;
    }
}

void end_api_process(int status) {
    // Route threads are not unwound: the programs they run would run on.
    platform::end_running_children();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace api
