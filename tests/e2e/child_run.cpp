/*
 * Spawns a child process with its three standard streams on pipes and gathers what it writes while
 * the caller goes on. Two reader threads, one for each output stream, fill buffers guarded by one
 * mutex. The query methods copy those buffers under the lock, and the event waits parse the
 * collected lines anew at each look. Once the process has been reaped, the reader threads are
 * joined, so what was collected is then complete.
 */
#include "e2e/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace e2e {
namespace {

// Both ends are close-on-exec, so a spawned program keeps only the copies made as its standard
// streams. A stray write end inherited elsewhere would hold back the end of input that the reader
// threads wait for.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        read = fds[0];
        write = fds[1];
    }
};

// Starts from this process's own environment and applies the changes in order, so the last change
// to a name wins. The map keeps one entry per name.
std::vector<std::string> environment_with(const ChildOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::size_t eq = text.find('=');
        if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : vars) texts.push_back(name + "=" + value);
    return texts;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive them and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A pipe may take only part of the bytes, so the rest is offered again. After false, some of them
// may already have been written.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Hands every chunk read to `take` until the end of the input, then closes fd.
void read_until_end(int fd, const std::function<void(std::string_view)>& take) {
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    ::close(fd);
}

}  // namespace

std::filesystem::path app_dir() { return BRIMLOW_APP_DIR; }

namespace {

bool holds_open(pid_t pid, const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // With the error code, a process that has gone gives an empty loop instead of an exception.
    // The link's target is compared as text, so `file` must be the absolute, resolved path.
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
        if (std::filesystem::read_symlink(fd.path(), error) == file) return true;
    }
    return false;
}

}  // namespace

bool wait_until_holds_open(pid_t pid, const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!holds_open(pid, file)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ignoring SIGPIPE turns a write to an ended child into an error that send_line throws, where the
// signal would end the whole test process.
ChildRun::ChildRun(const ChildOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its pid; the destructor's kill
    // of -pid_ relies on this.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = environment_with(options);
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(env);
    int failed =
        ::posix_spawn(&pid_, args.at(0).c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copies by now. Keeping the write ends open here would mean the readers
    // never see the end of the output.
    for (int fd : {in.read, out.write, err.write}) ::close(fd);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (failed != 0) {
        for (int fd : {in.write, out.read, err.read}) ::close(fd);
        throw std::system_error(failed, std::generic_category(), "spawn " + args[0]);
    }
    input_ = in.write;
    output_reader_ = std::thread([this, fd = out.read] { read_output(fd); });
    error_reader_ = std::thread([this, fd = err.read] { read_errors(fd); });
}

ChildRun::~ChildRun() {
    // A zero deadline still checks once whether the child has ended. The joins below matter
    // because destroying a joinable thread terminates the program.
    close_input();
    if (!wait_exit(std::chrono::seconds(0))) {
        ::kill(-pid_, SIGKILL);
        wait_exit();
    }
    if (output_reader_.joinable()) output_reader_.join();
    if (error_reader_.joinable()) error_reader_.join();
}

void ChildRun::send_line(const std::string& line) {
    if (input_ < 0 || !write_all(input_, line + "\n")) {
        throw std::runtime_error("cannot write to the child: " + line);
    }
}

// dump() without an indent gives a single line, with line feeds inside strings escaped, so one
// command stays one line.
void ChildRun::send(const Json& command) { send_line(command.dump()); }

void ChildRun::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void ChildRun::read_output(int fd) {
    read_until_end(fd, [this](std::string_view chunk) {
        std::lock_guard guard(mutex_);
        // A chunk can end in mid-line: "a\nb" stores "a" and keeps "b", and a following "c\n" then
        // stores "bc".
        partial_.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines_.push_back(partial_.substr(start, end - start));
        }
        partial_.erase(0, start);
        changed_.notify_all();
    });
    std::lock_guard guard(mutex_);
    // A last line without a line feed still counts. It is stored under the same lock as the end
    // flag, so whoever sees the flag sees all lines.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    output_ended_ = true;
    changed_.notify_all();
}

void ChildRun::read_errors(int fd) {
    read_until_end(fd, [this](std::string_view chunk) {
        std::lock_guard guard(mutex_);
        errors_.append(chunk);
    });
}

std::vector<std::string> ChildRun::output_lines() {
    std::lock_guard guard(mutex_);
    return lines_;
}

std::vector<Json> ChildRun::events() {
    std::vector<Json> parsed;
    for (const std::string& line : output_lines()) {
        parsed.push_back(Json::parse(line, nullptr, false));
        // Null in place of the discarded value keeps each index equal to that of output_lines().
        if (parsed.back().is_discarded()) parsed.back() = nullptr;
    }
    return parsed;
}

std::vector<Json> ChildRun::events_named(const std::string& evt) {
    std::vector<Json> found;
    for (Json& event : events()) {
        // The object check comes first because value() throws on other JSON types.
        if (event.is_object() && event.value("evt", "") == evt) found.push_back(std::move(event));
    }
    return found;
}

std::string ChildRun::error_text() {
    std::lock_guard guard(mutex_);
    return errors_;
}

bool ChildRun::wait_for(const std::function<bool(const std::vector<Json>&)>& done,
                        std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // `done` runs without the lock, so it may itself call the methods that take it.
        if (done(events())) return true;
        std::unique_lock guard(mutex_);
        if (output_ended_) {
            guard.unlock();  // events() takes the lock itself
            // Lines may have arrived between the look above and taking the lock, hence one last
            // look. After that no more can come, so false is returned without waiting for the
            // deadline.
            return done(events());
        }
        if (changed_.wait_until(guard, end) == std::cv_status::timeout) return false;
    }
}

// Counts from the child's start, not from this call: with one such event already in, a count of 2
// waits for just one more.
bool ChildRun::wait_for_event(const std::string& evt, std::size_t count) {
    return wait_for([&](const std::vector<Json>& all) {
        std::size_t seen = 0;
        for (const Json& event : all) {
            if (event.is_object() && event.value("evt", "") == evt) ++seen;
        }
        return seen >= count;
    });
}

std::optional<int> ChildRun::wait_exit(std::chrono::seconds deadline) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL gives -9.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The output ends once every process holding the pipe has ended.
    if (output_reader_.joinable()) output_reader_.join();
    if (error_reader_.joinable()) error_reader_.join();
    return status_;
}

}  // namespace e2e
