#include "supervisor/supervisor_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "supervisor/supervisor.h"
#include "util/start_options.h"

namespace supervisor {

namespace {

// The launcher of this installation: <installation>/brimlow beside app/.
bool started_by_launcher(pid_t parent, const std::filesystem::path& program_dir) {
    std::error_code error;
    const std::filesystem::path parent_program =
        std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
    return !error && parent_program == program_dir.parent_path() / "brimlow";
}

constexpr const char* kDataLockName = "brimlow.lock";

// The data folder held for this run: a second supervisor on the same folder
// (the installation started twice) would run a second scanner and watcher on
// one database. The lock stays across the restarts of children and ends with
// this process however it ends; an update's new launcher starts only once
// every program of the old one has ended. Nothing, with the reason on
// standard error, when the folder is held or cannot be locked.
std::optional<platform::UniqueFd> hold_data_folder(const std::filesystem::path& data_dir) {
    try {
        std::filesystem::create_directories(data_dir);
        if (auto lock = platform::try_lock_file(data_dir / kDataLockName)) return lock;
        std::fprintf(stderr,
                     "brimlow-core: the data folder %s is in use by a running Brimlow; "
                     "not started\n",
                     data_dir.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brimlow-core: cannot lock the data folder %s: %s\n", data_dir.c_str(),
                     error.what());
    }
    return std::nullopt;
}

}  // namespace

int run_supervisor_process(const std::vector<std::string>& args) {
    // Read before any child starts: the API would refuse the same line at
    // every restart.
    if (const auto status = util::answer_help_or_refusal(
            util::parse_start_options(args), "brimlow-core",
            "Brimlow — supervisor of the API, the scanner and the watcher"))
        return *status;
    // The folder that BRIMLOW_DATA_DIR names for this process and its
    // children: the lock, the database and every log live there.
    const std::filesystem::path data_dir = core::config::running_data_dir();
    const std::optional<platform::UniqueFd> data_lock = hold_data_folder(data_dir);
    if (!data_lock) return 1;
    // Blocked before any thread exists, so every thread inherits the mask and
    // only the waiting thread below takes these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, signal_number);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::filesystem::path program_dir = platform::program_dir();
    // A launcher killed outright (SIGKILL) cannot pass a stop on: its end
    // stops everything as SIGTERM would, so no tree outlives its launcher.
    const pid_t parent = ::getppid();
    if (started_by_launcher(parent, program_dir)) platform::end_with_parent(parent, SIGTERM);
    try {
        core::ipc::setup_process_logging(data_dir / "core.log");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brimlow-core: cannot open its log: %s\n", error.what());
        return 1;
    }

    SupervisorOptions options;
    options.child_dir = program_dir;
    options.api_args = args;
    Supervisor supervisor(std::move(options));

    std::thread signal_waiter([&supervisor, stop_signals] {
        core::ipc::name_this_thread("signal-waiter");
        int received = 0;
        sigwait(&stop_signals, &received);
        supervisor.stop_all();
    });

    int status = 0;
    try {
        supervisor.start();
    } catch (const std::exception& error) {
        core::ipc::log(core::ipc::LogLevel::critical, "ipc",
                       std::string("cannot start the children: ") + error.what());
        status = 1;
        supervisor.stop_all();
    }
    supervisor.wait_until_stopped();
    // The waiter may still be waiting for a signal: hand it one.
    pthread_kill(signal_waiter.native_handle(), SIGTERM);
    signal_waiter.join();
    return status;
}

}  // namespace supervisor
