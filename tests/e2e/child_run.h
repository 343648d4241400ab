// A program of the build run as a whole process for end-to-end tests: piped
// standard streams, its own process group, standard output collected line by
// line and standard error as text while it runs, and waits with a generous
// deadline (a guard against hangs, not a speed check).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds kDeadline{120};

// The folder with the built programs.
std::filesystem::path app_dir();

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Environment changes: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Waits until the process holds `file` open; false at the deadline.
bool wait_until_holds_open(pid_t pid, const std::filesystem::path& file);

class ChildRun {
  public:
    explicit ChildRun(const ChildOptions& options);
    // Kills the process group when the child still runs, then waits for it.
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // Writes one line (a line feed is added) to the child's standard input.
    void send_line(const std::string& line);
    void send(const Json& command);
    void close_input();
    pid_t pid() const { return pid_; }

    // Every line of standard output so far, without line feeds.
    std::vector<std::string> output_lines();
    // The lines of standard output parsed as JSON; a line that is not JSON
    // becomes a null value.
    std::vector<Json> events();
    // The events whose "evt" is `evt`.
    std::vector<Json> events_named(const std::string& evt);
    std::string error_text();

    // Waits until `done` holds for the events so far; false at the deadline.
    bool wait_for(const std::function<bool(const std::vector<Json>&)>& done,
                  std::chrono::seconds deadline = kDeadline);
    // Waits until `count` events named `evt` arrived.
    bool wait_for_event(const std::string& evt, std::size_t count = 1);
    // Waits for the end of the process and of its output: the exit status, or
    // minus the signal that ended it; nothing at the deadline.
    std::optional<int> wait_exit(std::chrono::seconds deadline = kDeadline);

  private:
    void read_output(int fd);
    void read_errors(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::string errors_;
    bool output_ended_ = false;
    std::optional<int> status_;
    std::thread output_reader_;
    std::thread error_reader_;
};

}  // namespace e2e
