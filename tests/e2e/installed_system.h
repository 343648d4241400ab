// Brimlow installed with `cmake --install` into a temporary prefix and started
// through its launcher, for end-to-end tests and whole-system timings: the
// stand-ins for child programs the build lacks, the processes that run a
// program of the prefix (read from /proc), and plain HTTP calls to its API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/child_run.h"
#include "support/temp_folder.h"

namespace e2e {

// The programs brimlow-core starts.
inline const std::vector<std::string> kChildPrograms = {"brimlow-api", "brimlow-scanner",
                                                        "brimlow-watcher"};

// A process whose program lies below a prefix.
struct PrefixProcess {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    std::filesystem::path program;
};

// Every live process (zombies aside) whose /proc/<pid>/exe lies below `prefix`.
std::vector<PrefixProcess> processes_under(const std::filesystem::path& prefix);

// The NUL-separated entries of /proc/<pid>/<name> (cmdline, environ).
std::vector<std::string> proc_entries(pid_t pid, const std::string& name);

struct HttpAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
    Json json() const;  // null when the body is not JSON
};

// A path the API's router does not know: 404 with the detail "Not Found" (a
// route's own 404 carries a detail of its own).
bool route_missing(const HttpAnswer& answer);

// One request to 127.0.0.1:<port>; nothing when no connection was made.
std::optional<HttpAnswer> http_get(int port, const std::string& target);
std::optional<HttpAnswer> http_post(int port, const std::string& target, const Json& body);
std::optional<HttpAnswer> http_delete(int port, const std::string& target, const Json& body);

// The first answer of GET <target> on 127.0.0.1:<port> that `accepted` takes,
// asked again while `process` runs: its "ready" comes before its server
// listens, so a request right after it may find the port still closed.
// Nothing at the deadline or once the process ended.
std::optional<HttpAnswer> wait_for_answer(
    int port, const std::string& target, ChildRun& process,
    const std::function<bool(const HttpAnswer&)>& accepted = [](const HttpAnswer&) { return true; },
    std::chrono::seconds deadline = kDeadline);

// brimlow-core and its three children.
struct ProcessTree {
    PrefixProcess core;
    std::map<std::string, PrefixProcess> children;  // by program name
};

class InstalledSystem {
  public:
    // Installs the build into a temporary prefix. A child program the build
    // lacks is replaced by the supervisor tests' stand-in, which reports
    // "ready" and ends on "shutdown".
    InstalledSystem();
    // Kills whatever of the prefix still runs: a failed test leaves nothing.
    ~InstalledSystem();
    InstalledSystem(const InstalledSystem&) = delete;
    InstalledSystem& operator=(const InstalledSystem&) = delete;

    const std::filesystem::path& prefix() const { return prefix_; }
    std::filesystem::path app() const { return prefix_ / "app"; }
    std::filesystem::path data() const { return prefix_ / "data"; }
    // A path in the test's temporary folder, outside the prefix.
    std::filesystem::path outside(const std::string& name) const { return temp_ / name; }

    // The child programs that stand-ins replace, e.g. {"brimlow-api"}.
    const std::vector<std::string>& stand_ins() const { return stand_ins_; }
    bool is_real(const std::string& program) const;
    // "brimlow-api is not built" and the like, for a skipped check.
    std::string missing(const std::string& program) const;

    // Writes data/db/config.json.
    void write_config(const Json& config) const;

    // Starts <prefix>/brimlow --port <port, else a free one> --no-browser with
    // HOME in the temporary folder, no desktop, and an earlier
    // BRIMLOW_DATA_DIR that the launcher must replace.
    ChildRun& start(std::optional<int> port = std::nullopt);
    // One more launcher of this installation, as start() started the first,
    // on the same port.
    std::unique_ptr<ChildRun> start_another() const;
    ChildRun& launcher() { return *launcher_; }
    int port() const { return port_; }
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }

    // The launcher's end: its exit status (minus the signal that ended it;
    // nothing at the deadline) and the processes of the prefix that outlived
    // it, which are then killed, so that a fault fails the test, never hangs it.
    struct LauncherEnd {
        std::optional<int> status;
        std::vector<PrefixProcess> left;
    };
    LauncherEnd wait_for_launcher_end(std::chrono::seconds deadline = kDeadline);

    // The processes of the prefix still running at the deadline (then killed);
    // empty once every one ended.
    std::vector<PrefixProcess> wait_for_prefix_end(std::chrono::seconds deadline = kDeadline);

    // Once brimlow-core and its three children all run; nothing at the deadline.
    std::optional<ProcessTree> wait_for_tree(std::chrono::seconds deadline = kDeadline) const;
    // The first 200 answer of GET /api/health, or the 404 that shows the route
    // missing; nothing at the deadline or when the launcher ended.
    std::optional<HttpAnswer> wait_for_health(std::chrono::seconds deadline = kDeadline);

    // The supervisor's log, <prefix>/data/core.log.
    std::string core_log() const;

  private:
    ChildOptions launcher_options() const;

    test_support::TempFolder temp_;
    std::filesystem::path prefix_;
    std::vector<std::string> stand_ins_;
    int port_ = 0;
    std::chrono::steady_clock::time_point started_at_;
    std::unique_ptr<ChildRun> launcher_;
};

// Seconds since `since`, with millisecond resolution.
double seconds_since(std::chrono::steady_clock::time_point since);

}  // namespace e2e
