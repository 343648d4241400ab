/*
 * Installs the build with CMake into a temporary prefix, runs its launcher there and watches the
 * result from outside, through /proc, HTTP and the log file. A process belongs to the system when
 * its executable lies below the prefix, whatever its parent is, so the cleanup also finds
 * processes that outlived the launcher. start() has to come before the waits for health and for
 * the launcher's end, because it chooses the port and creates the launcher they use. The waits
 * poll until their condition holds or a steady-clock deadline passes.
 */
#include "e2e/installed_system.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/free_port.h"
#include "support/place_program.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 20ms;

// A file that cannot be opened reads as an empty string, so for a process that has just ended
// read_stat() returns false and proc_entries() returns no entries.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parent and process group from /proc/<pid>/stat: the fields after the
// program name's closing parenthesis are state, parent, group.
bool read_stat(pid_t pid, PrefixProcess& process) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis counts, since a program name may contain some itself: "12 (a) b) S 1
    // 12" leaves " S 1 12", which is state S, parent 1, group 12.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state >> process.parent >> process.group;
    // A zombie has already ended and only waits to be reaped; counting it would keep the waits for
    // an empty prefix going.
    return fields && state != "Z";
}

void install_into(const fs::path& prefix) {
    platform::ProcessOptions options;
    options.argv = {BRIMLOW_CMAKE, "--install", BRIMLOW_BUILD_DIR, "--prefix", prefix.string()};
    options.timeout = 300s;
    const platform::ProcessResult result = platform::run_process(options);
    if (result.exit_code != 0) {
        // Throwing here ends the construction of InstalledSystem, so no test runs against an
        // incomplete prefix.
        throw std::runtime_error("cmake --install failed: " + result.out + result.err);
    }
}

httplib::Client client_for(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    client.set_read_timeout(60s);
    return client;
}

std::optional<HttpAnswer> answer_of(const httplib::Result& result) {
    // The result is false when no response arrived, a read timeout included; an error status such
    // as 500 still counts as an answer.
    if (!result) return std::nullopt;
    return HttpAnswer{result->status, result->get_header_value("Content-Type"), result->body};
}

}  // namespace

std::vector<PrefixProcess> processes_under(const fs::path& prefix) {
    // The closing slash keeps out siblings: "/tmp/prefix2/brimlow" does not lie below
    // "/tmp/prefix".
    const std::string inside = prefix.string() + "/";
    std::vector<PrefixProcess> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Entries such as "self" or "meminfo" are no process IDs, and std::stoi would throw on
        // them.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        PrefixProcess process;
        process.pid = std::stoi(name);
        std::error_code unreadable;
        process.program = fs::read_symlink(entry.path() / "exe", unreadable);
        // The link cannot be read for kernel threads, for other users' processes or when the
        // process ended after the listing; these are skipped.
        if (unreadable || !process.program.string().starts_with(inside)) continue;
        if (read_stat(process.pid, process)) found.push_back(process);
    }
    return found;
}

std::vector<std::string> proc_entries(pid_t pid, const std::string& name) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/" + name);
    std::vector<std::string> entries;
    std::string::size_type start = 0;
    // Only text closed by a NUL becomes an entry, and empty entries are kept: "a", NUL, NUL, "b",
    // NUL gives "a", "" and "b".
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

Json HttpAnswer::json() const {
    Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}

bool route_missing(const HttpAnswer& answer) {
    return answer.status == 404 && answer.json().value("detail", "") == "Not Found";
}

std::optional<HttpAnswer> http_get(int port, const std::string& target) {
    return answer_of(client_for(port).Get(target));
}

std::optional<HttpAnswer> http_post(int port, const std::string& target, const Json& body) {
    return answer_of(client_for(port).Post(target, body.dump(), "application/json"));
}

std::optional<HttpAnswer> http_delete(int port, const std::string& target, const Json& body) {
    return answer_of(client_for(port).Delete(target, body.dump(), "application/json"));
}

InstalledSystem::InstalledSystem() : prefix_(temp_ / "prefix") {
    install_into(prefix_);
    for (const std::string& program : kChildPrograms) {
        if (fs::exists(app() / program)) continue;
        test_support::place_program(BRIMLOW_FAKE_CHILD, app(), program);
        stand_ins_.push_back(program);
    }
}

InstalledSystem::~InstalledSystem() {
    // A process started after a listing escapes that round's kills, so the listing is repeated
    // until it is empty. With 20 ms a round, 50 rounds sleep for one second at most.
    for (int round = 0; round < 50; ++round) {
        const auto left = processes_under(prefix_);
        if (left.empty()) break;
        for (const auto& process : left) ::kill(process.pid, SIGKILL);
        std::this_thread::sleep_for(kPoll);
    }
    // Comes last because the output readers of ChildRun finish only once the processes holding the
    // launcher's streams are gone.
    launcher_.reset();
}

bool InstalledSystem::is_real(const std::string& program) const {
    return std::find(stand_ins_.begin(), stand_ins_.end(), program) == stand_ins_.end();
}

std::string InstalledSystem::missing(const std::string& program) const {
    return program + " is not built yet (a stand-in ran in its place)";
}

void InstalledSystem::write_config(const Json& config) const {
    test_support::write_file(data() / "db" / "config.json", config.dump(2));
}

// Reads port_ at each call, so start_another() gets the port that the latest start() chose.
ChildOptions InstalledSystem::launcher_options() const {
    return ChildOptions{
        .argv = {(prefix_ / "brimlow").string(), "--port", std::to_string(port_), "--no-browser"},
        .env = {{"HOME", (temp_ / "home").string()},
                {"BRIMLOW_DATA_DIR", (temp_ / "earlier-data").string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"BRIMLOW_IPC_CHILD", std::nullopt}}};
}

ChildRun& InstalledSystem::start(std::optional<int> port) {
    port_ = port ? *port : test_support::free_port();
    fs::create_directories(temp_ / "home");
    // Taken before the launch, so times measured from here include creating the process.
    started_at_ = Clock::now();
    launcher_ = std::make_unique<ChildRun>(launcher_options());
    return *launcher_;
}

std::unique_ptr<ChildRun> InstalledSystem::start_another() const {
    return std::make_unique<ChildRun>(launcher_options());
}

std::optional<ProcessTree> InstalledSystem::wait_for_tree(std::chrono::seconds deadline) const {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        const auto processes = processes_under(prefix_);
        const auto core = std::find_if(processes.begin(), processes.end(), [&](const auto& p) {
            return p.program == app() / "brimlow-core";
        });
        if (core != processes.end()) {
            ProcessTree tree{*core, {}};
            for (const auto& process : processes) {
                const std::string name = process.program.filename().string();
                // The parent check leaves out programs of the same name that another process
                // started. The map is keyed by name, so two scanners and one API count as two
                // children, and the tree is not complete yet.
                if (process.parent == core->pid &&
                    std::count(kChildPrograms.begin(), kChildPrograms.end(), name)) {
                    tree.children[name] = process;
                }
            }
            if (tree.children.size() == kChildPrograms.size()) return tree;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return std::nullopt;
}

InstalledSystem::LauncherEnd InstalledSystem::wait_for_launcher_end(std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    siginfo_t info{};
    // Not reaped yet: the output readers of ChildRun end only when every
    // holder of the launcher's standard streams (the supervisor too) ended.
    while (::waitid(P_PID, launcher_->pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0 && Clock::now() < end) {
        std::this_thread::sleep_for(kPoll);
    }
    LauncherEnd launcher_end;
    // Listed before the kills, so the caller learns what was still running.
    launcher_end.left = processes_under(prefix_);
    const bool ended = info.si_pid != 0;
    for (const auto& process : launcher_end.left) ::kill(process.pid, SIGKILL);
    launcher_end.status = launcher_->wait_exit();
    // After a missed deadline the status was collected only after the kills above, so it is
    // dropped and the caller sees that the launcher did not end in time.
    if (!ended) launcher_end.status.reset();
    return launcher_end;
}

std::vector<PrefixProcess> InstalledSystem::wait_for_prefix_end(std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    std::vector<PrefixProcess> left = processes_under(prefix_);
    while (!left.empty() && Clock::now() < end) {
        std::this_thread::sleep_for(kPoll);
        left = processes_under(prefix_);
    }
    for (const auto& process : left) ::kill(process.pid, SIGKILL);
    // This is the last listing before the kills, so a result that is not empty means the deadline
    // was missed. The killed processes are not waited for here.
    return left;
}

std::optional<HttpAnswer> wait_for_answer(int port, const std::string& target, ChildRun& process,
                                          const std::function<bool(const HttpAnswer&)>& accepted,
                                          std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    // A wait of zero seconds only asks whether the process has ended. The deadline is checked
    // between requests, so a slow answer can arrive after it and still be returned.
    while (Clock::now() < end && !process.wait_exit(0s)) {
        auto answer = http_get(port, target);
        if (answer && accepted(*answer)) return answer;
        std::this_thread::sleep_for(kPoll);
    }
    return std::nullopt;
}

// Accepting the missing route ends the wait at once for an API without it, instead of using up the
// deadline; the caller tells the cases apart by the status.
std::optional<HttpAnswer> InstalledSystem::wait_for_health(std::chrono::seconds deadline) {
    return wait_for_answer(
        port_, "/api/health", *launcher_,
        [](const HttpAnswer& answer) { return answer.status == 200 || route_missing(answer); },
        deadline);
}

std::string InstalledSystem::core_log() const { return read_text(data() / "core.log"); }

double seconds_since(std::chrono::steady_clock::time_point since) {
    // The cast drops fractions of a millisecond before the division: 1234.9 ms becomes 1234 and
    // then 1.234 seconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() /
           1000.0;
}

}  // namespace e2e
