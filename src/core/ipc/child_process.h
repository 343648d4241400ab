// The supervisor's handle of one child: the program started with three
// pipes in a process group of its own, its channel lines handed to a
// callback, its standard error logged, restarts with a growing delay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/line_format.h"

namespace core::ipc {

struct ChildProcessOptions {
    bool restart = true;   // start the child again after an unexpected end
    int max_backoff = 30;  // upper bound of the restart delay, in seconds
    // The length of one second of the handle's waits (restart delays, stop
    // time-outs); tests shorten it.
    std::chrono::milliseconds second{1000};
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

class ChildProcess {
  public:
    using MessageHandler = std::function<void(const std::string& name, const Json& message)>;
    // The exit status, negative for the signal that ended the child, or
    // nothing when it had not ended.
    using CrashHandler = std::function<void(const std::string& name, std::optional<int> status)>;

    ChildProcess(std::vector<std::string> exe_args, std::string name,
                 MessageHandler on_message = {}, CrashHandler on_crash = {},
                 ChildProcessOptions options = {});
    // Stops a running child and waits for the handle's threads.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the child unless it runs. Throws std::system_error when it
    // cannot be started.
    void start();
    void reset_backoff();
    // Writes one command line; false (with a warning) when the child does
    // not run or the write failed.
    bool send(const Json& message);
    // The same for a line already encoded with encode_line.
    bool send_line(std::string_view line);
    // "shutdown", timeout seconds, kill of the process group, 3 s more.
    // Switches automatic restarting off.
    void stop(int timeout_seconds = 5);
    // Cancels a restart waiting in its delay and lets none follow until the
    // next start(); a running child runs on. The first step of a stop of
    // several children, so that none is started while another stops.
    void forbid_restart();
    // Stops the child and starts exactly one new process, with extra_env added
    // to that process's environment only.
    void restart(const EnvVars& extra_env = {});

    bool is_alive() const;
    std::optional<int> pid() const;
    const std::string& name() const;
    bool auto_restart() const;
    void set_auto_restart(bool on);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace core::ipc
