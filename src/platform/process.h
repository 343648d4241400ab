// Running child programs: argv only (never a shell), own process group, one
// poll loop over all pipes under one deadline, the whole group killed on
// time-out, resource limits set in the child before its program starts. No
// descriptor of the caller leaks into the child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A limit of the child (setrlimit, soft and hard), set before its program
// starts: RLIMIT_AS bounds the memory a child can take on any input. A limit
// above the caller's own hard limit gives the child that one instead.
struct ResourceLimit {
    int resource = 0;  // RLIMIT_AS, RLIMIT_CPU, ...
    std::uint64_t value = 0;
};

struct ProcessOptions {
    std::vector<std::string> argv{};                               // argv[0] is the program
    std::optional<std::string> stdin_data{};                       // bytes for standard input
    int stdin_fd = -1;                                             // or an open file for it
    std::vector<std::pair<std::string, std::string>> extra_env{};  // added to the environment
    std::filesystem::path cwd{};                                   // empty: the caller's
    std::optional<std::chrono::milliseconds> timeout{};            // from the spawn
    const std::atomic<bool>* stop_flag = nullptr;                  // checked every 10 ms
    std::vector<ResourceLimit> limits{};                           // for the child alone
};

struct ProcessResult {
    int exit_code = -1;   // exit status, or -1 when ended by a signal
    int term_signal = 0;  // the signal that ended it, else 0
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// The program could not be started (not found, not executable, fork failed).
struct ProcessStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The deadline passed; the whole process group was killed and reaped.
// what(): "Command '<argv joined>' timed out after <N> seconds".
struct ProcessTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The stop flag was set; the whole process group was killed and reaped.
struct ProcessStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the program to its end. Standard input is /dev/null unless bytes or a
// file are given. When the program ends, whatever it left running in its
// process group is killed. Throws ProcessStartError, ProcessTimeout or
// ProcessStopped; a non-zero exit is a normal result.
ProcessResult run_process(const ProcessOptions& options);

// For a process about to end without unwinding its threads: kills the
// process group of every program that run_process is running and waits until
// each has ended; a run started afterwards has its program killed at once.
// The runs' threads would otherwise leave their programs running on.
void end_running_children();

// A program that runs in the foreground of the caller: `program` is started
// as it is named (no search), with `argv` exactly as given (argv[0]
// included), the whole environment `env` ("NAME=value" entries) and the
// working folder `cwd`; it shares the caller's standard streams and leads its
// own process group.
struct ForegroundOptions {
    std::filesystem::path program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::filesystem::path cwd;
    std::vector<int> forwarded_signals;  // passed on to the child while it runs
};

// Runs the program to its end, without a time limit. Each forwarded signal
// that reaches this process meanwhile is passed on to the child, and the wait
// goes on; a signal this process ignores at the start stays ignored. Returns
// the exit status, or 128 + the signal number when a signal ended the child.
// Throws ProcessStartError when it cannot be started (a failed exec too).
// The caller must be the only thread that can take those signals.
int run_in_foreground(const ForegroundOptions& options);

// Has the kernel send `signal_number` to this process when `parent` (the
// process, single-threaded, that started it) ends; when it has ended
// already, the signal is sent at once. Throws std::system_error when the
// kernel refuses.
void end_with_parent(pid_t parent, int signal_number);

// Starts a program fully detached (new session, standard streams on
// /dev/null, reaped without blocking). Throws ProcessStartError when it
// cannot be started.
void start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Starts a program as start_detached does and waits up to `wait` for its
// end: its exit status (-1 when a signal ended it) if it ended within the
// wait; none if it still runs, and it is then reaped in the background.
// Throws ProcessStartError when it cannot be started.
std::optional<int> start_detached_for_status(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds wait);

}  // namespace platform
