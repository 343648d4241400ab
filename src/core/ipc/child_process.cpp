/*
 * Starts a child program with pipes on its standard streams, exchanges lines with it and, if
 * allowed, starts it again when it ends unasked. Each spawn adds two threads: one passes output
 * lines to on_message and, when they end, reports the crash and waits out the backoff; the other
 * logs standard error. These threads share State with the handle and keep it alive. `lock` puts
 * spawning, sending and stopping in line, while atomic flags, a generation count and a condition
 * variable let stop() cut short a stalled write or a restart delay without it. Sending before
 * start() fails.
 */
#include "core/ipc/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/ipc/child_log.h"
#include "platform/fd_io.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"
#include "util/utf8.h"

namespace core::ipc {

using platform::write_all;

namespace {

// The first `count` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte of the form 10xxxxxx continues a character, so only the others count. For "aéb"
        // and a count of 2, the byte at index 3 would begin a third character, so the first 3
        // bytes are returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

// One spawned process of a handle, with the parent's ends of its pipes.
struct Process {
    pid_t pid = -1;
    std::uint64_t generation = 0;
    platform::UniqueFd input;   // the child's standard input (non-blocking)
    platform::UniqueFd output;  // the child's standard output
    platform::UniqueFd errors;  // the child's standard error
    // Stays set once raised, unlike the flag of the same name in State, so a reader of an old
    // process knows its end was wanted even after a new one has started.
    std::atomic<bool> stop_requested{false};

    std::mutex status_mutex;
    std::optional<int> status;

    // The exit status, reaping the child once it has ended.
    std::optional<int> poll() {
        std::lock_guard guard(status_mutex);
        if (!status) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                // An exit with code 3 gives 3, a death by SIGKILL gives -9. The result is kept
                // because a child can be reaped only once.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            }
        }
        return status;
    }

    bool wait_for(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (poll()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // SIGKILL to the child's own process group (it leads one from its
    // spawn), or to the child alone when the group is gone.
    void kill_tree() {
        // Keeps poll() from reaping the child between the test of status and the signal, after
        // which the pid could belong to another process.
        std::lock_guard guard(status_mutex);
        bool group_killed = pid != ::getpgrp() && ::kill(-pid, SIGKILL) == 0;
        if (!group_killed && !status) ::kill(pid, SIGKILL);
    }

    // Writes one line to the child's input. Gives up when the pipe stays
    // full after a stop was requested.
    bool write_line(std::string_view line) {
        while (!line.empty()) {
            ssize_t n = ::write(input.get(), line.data(), line.size());
            if (n > 0) {
                line.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The pipe is full. Waiting in slices of 100 ms lets a stop from another thread be
            // noticed soon. In stop() the flag is already up, so the shutdown line is tried but
            // not waited for.
            if (n < 0 && errno == EAGAIN) {
                if (stop_requested) return false;
                pollfd out{input.get(), POLLOUT, 0};
                ::poll(&out, 1, 100);
                continue;
            }
            return false;
        }
        return true;
    }
};

// Without this, writing to a child that has closed its input would kill the supervisor; ignored,
// the signal turns into a failed write and write_line returns false.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Starts the program with three pipes, in a process group of its own, with
// default signal handling and an empty signal mask.
std::shared_ptr<Process> spawn_process(std::vector<std::string> args, const EnvVars& extra_env) {
    if (args.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    auto [in_read, in_write] = platform::make_pipe();
    auto [out_read, out_write] = platform::make_pipe();
    auto [err_read, err_write] = platform::make_pipe();

    EnvVars wanted = extra_env;
    wanted.emplace_back("BRIMLOW_IPC_CHILD", "1");
    const std::vector<std::string> env = platform::environment_with(wanted);
    pid_t pid = -1;
    try {
        platform::Spawner spawner;
        spawner.redirect(in_read.get(), STDIN_FILENO);
        spawner.redirect(out_write.get(), STDOUT_FILENO);
        spawner.redirect(err_write.get(), STDERR_FILENO);
        spawner.finish({}, platform::SpawnGroup::own_group,
                       {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD});
        pid = spawner.spawn(args, platform::c_strings(env).data());
    } catch (const platform::SpawnError& error) {
        throw std::system_error(error.code(), "cannot start " + args[0]);
    }

    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->input = std::move(in_write);
    process->output = std::move(out_read);
    process->errors = std::move(err_read);
    ::fcntl(process->input.get(), F_SETFL, ::fcntl(process->input.get(), F_GETFL) | O_NONBLOCK);
    return process;
}

void log_ipc(LogLevel level, std::string message, std::string trace = {}) {
    log(level, "ipc", std::move(message), std::move(trace));
}

}  // namespace

struct ChildProcess::State : std::enable_shared_from_this<ChildProcess::State> {
    std::vector<std::string> exe_args;
    std::string name;
    MessageHandler on_message;
    CrashHandler on_crash;
    std::atomic<bool> auto_restart;
    int max_backoff;
    // The length of one second for delays and timeouts given in seconds; a shorter value speeds
    // them up in proportion.
    std::chrono::milliseconds second;

    std::atomic<int> backoff{1};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> destroying{false};
    // Raised by every spawn and every stop: a restart waiting in its delay
    // starts a process only when nothing happened to the handle meanwhile.
    std::atomic<std::uint64_t> generation{0};

    std::mutex lock;  // spawning, sending, stopping
    // Held just long enough to copy or set the pointer, so is_alive() and pid() need not wait for
    // a writer holding `lock`.
    mutable std::mutex current_mutex;
    std::shared_ptr<Process> current;
    // Extra environment for the next successful spawn only; an automatic restart after that goes
    // without it.
    EnvVars next_env;

    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    platform::UniqueFd wake_read;  // written once when the handle goes away: every reader ends
    platform::UniqueFd wake_write;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex;
    std::vector<Worker> workers;

    std::shared_ptr<Process> current_process() const {
        std::lock_guard guard(current_mutex);
        return current;
    }

    // The empty locked block matters: a waiter that has tested its condition but is not yet asleep
    // holds wait_mutex, so taking it puts the notify after the sleep begins. Otherwise that waiter
    // could miss the change and sleep out its whole delay.
    void wake_waits() {
        { std::lock_guard guard(wait_mutex); }
        wait_cv.notify_all();
    }

    void launch(std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard guard(workers_mutex);
        // Joins finished threads so that restarts do not pile them up. A reader that spawns its
        // successor runs this itself, but its own flag is still down, so it does not join itself.
        std::erase_if(workers, [](Worker& worker) {
            if (!*worker.done) return false;
            worker.thread.join();
            return true;
        });
        workers.push_back({std::thread([body = std::move(body), done] {
                               body();
                               *done = true;
                           }),
                           done});
    }

    // With `lock` held.
    void spawn() {
        auto process = spawn_process(exe_args, next_env);
        next_env.clear();
        // Raised only once the process exists: a failed spawn leaves the count alone, so the retry
        // loop in restart_with_backoff still finds it unchanged.
        process->generation = ++generation;
        {
            std::lock_guard guard(current_mutex);
            current = process;
        }
        log_ipc(LogLevel::info, format_text("[%s] spawned pid=%d", name.c_str(), process->pid));
        auto self = shared_from_this();
        launch([self, process] { self->read_loop(process); });
        launch([self, process] { self->drain_stderr(process); });
    }

    void read_loop(const std::shared_ptr<Process>& process) {
        name_this_thread("ipc-reader-" + name);
        LineReader reader(process->output.get(), wake_read.get(), name);
        while (std::optional<std::string> line = reader.next()) {
            if (process->stop_requested) return;
            handle_line(*line);
        }
        if (process->stop_requested || destroying) return;
        std::optional<int> status = await_exit(*process);
        // Asked again because a stop may have come during the wait; the exit is then no crash.
        if (process->stop_requested || destroying) return;
        std::string code = status ? std::to_string(*status) : "None";
        log_ipc(LogLevel::warning, format_text("[%s] exited code=%s", name.c_str(), code.c_str()));
        if (on_crash) {
            try {
                on_crash(name, status);
            } catch (...) {
                log_ipc(LogLevel::error, format_text("[%s] on_crash callback error", name.c_str()),
                        current_exception_trace());
            }
        }
        // Read after on_crash, so the callback can still turn the restart off. If it called
        // restart() itself, the generation has moved on and this attempt gives way to the new
        // process.
        if (auto_restart && !stop_requested) restart_with_backoff(process->generation);
    }

    void handle_line(const std::string& line) {
        ParsedLine parsed = parse_line(line);
        if (parsed.kind == ParsedLine::Kind::empty) return;
        if (parsed.kind == ParsedLine::Kind::invalid) {
            log_ipc(LogLevel::warning, format_text("[%s] invalid JSON: %s", name.c_str(),
                                                   utf8_prefix(parsed.text, 200).c_str()));
            return;
        }
        if (!on_message) return;
        try {
            on_message(name, parsed.value);
        } catch (...) {
            log_ipc(LogLevel::error, format_text("[%s] on_message callback error", name.c_str()),
                    current_exception_trace());
        }
    }

    // A child whose output ended is given a moment to exit; one that still
    // lives is killed with its group, so that a restart never leaves two.
    std::optional<int> await_exit(Process& process) {
        if (process.wait_for(second)) return process.poll();
        process.kill_tree();
        process.wait_for(3 * second);
        return process.poll();
    }

    void restart_with_backoff(std::uint64_t ended_generation) {
        auto unchanged = [&] {
            return !destroying && !stop_requested && generation == ended_generation;
        };
        for (;;) {
            int delay = backoff;
            log_ipc(LogLevel::info, format_text("[%s] restarting in %ds...", name.c_str(), delay));
            {
                std::unique_lock guard(wait_mutex);
                wait_cv.wait_for(guard, delay * second, [&] { return !unchanged(); });
            }
            // With max_backoff 10 the attempts wait 1, 2, 4, 8, 10, 10. A successful spawn does
            // not bring the delay back to 1; reset_backoff() or restart() does.
            backoff = std::min(backoff * 2, max_backoff);
            std::lock_guard guard(lock);
            // Asked again under `lock`, as a start() or stop() may have run since the delay ended;
            // spawning after a start() would leave two children.
            if (!unchanged()) return;
            try {
                spawn();
                return;
            } catch (...) {
                // Never give up: the next attempt follows after a longer delay.
                log_ipc(LogLevel::error, format_text("[%s] restart failed", name.c_str()),
                        current_exception_trace());
            }
        }
    }

    // Besides logging, reading here keeps the pipe from filling up, which would block the child in
    // its next write to standard error.
    void drain_stderr(const std::shared_ptr<Process>& process) {
        name_this_thread("ipc-stderr-" + name);
        LineReader reader(process->errors.get(), wake_read.get(), name + ":stderr");
        while (std::optional<std::string> line = reader.next()) {
            std::string text(rstrip_blanks(util::decode_utf8_replace(*line)));
            if (!text.empty()) {
                log_ipc(LogLevel::info, format_text("[%s:stderr] %s", name.c_str(), text.c_str()));
            }
        }
    }

    // Takes no `lock`: a writer stalled on a child that reads nothing holds
    // it. A restart past its delay checks the generation under `lock`; one
    // that passed the check just before is the next stop()'s to end.
    void forbid_restart() {
        stop_requested = true;
        auto_restart = false;
        ++generation;
        wake_waits();
    }

    void stop(int timeout_seconds) {
        forbid_restart();
        // Done before taking `lock`: a send stalled on a full pipe holds it, and this flag makes
        // write_line give up within about 100 ms.
        if (auto process = current_process()) process->stop_requested = true;
        std::lock_guard guard(lock);
        // Looked up again, since a restart that had passed its check may have put a new process in
        // place meanwhile.
        std::shared_ptr<Process> process = current_process();
        if (!process) return;
        process->stop_requested = true;
        process->write_line(encode_line(Json{{"cmd", "shutdown"}}));
        if (process->wait_for(timeout_seconds * second)) {
            log_ipc(LogLevel::info, format_text("[%s] stopped gracefully", name.c_str()));
            return;
        }
        log_ipc(LogLevel::warning,
                format_text("[%s] kill after %ds timeout", name.c_str(), timeout_seconds));
        process->kill_tree();
        process->wait_for(3 * second);
    }
};

ChildProcess::ChildProcess(std::vector<std::string> exe_args, std::string name,
                           MessageHandler on_message, CrashHandler on_crash,
                           ChildProcessOptions options)
    : state_(std::make_shared<State>()) {
    ignore_sigpipe_once();
    state_->exe_args = std::move(exe_args);
    state_->name = std::move(name);
    state_->on_message = std::move(on_message);
    state_->on_crash = std::move(on_crash);
    state_->auto_restart = options.restart;
    state_->max_backoff = options.max_backoff;
    state_->second = options.second;
    auto [wake_read, wake_write] = platform::make_pipe();
    state_->wake_read = std::move(wake_read);
    state_->wake_write = std::move(wake_write);
}

ChildProcess::~ChildProcess() {
    State& state = *state_;
    if (is_alive()) state.stop(5);
    state.stop_requested = true;
    state.destroying = true;
    ++state.generation;
    state.wake_waits();
    // A reader blocked on its pipe does not see the condition variable, so this byte must be
    // written before the joins.
    write_all(state.wake_write.get(), "x");
    std::vector<State::Worker> workers;
    {
        // The threads are taken out under the mutex but joined without it, because one caught in
        // launch() needs it to finish.
        std::lock_guard guard(state.workers_mutex);
        workers.swap(state.workers);
    }
    for (auto& worker : workers) {
        if (worker.thread.get_id() == std::this_thread::get_id()) {
            worker.thread.detach();  // destroyed from its own callback; the state outlives it
        } else {
            worker.thread.join();
        }
    }
}

void ChildProcess::start() {
    std::lock_guard guard(state_->lock);
    std::shared_ptr<Process> process = state_->current_process();
    // A live child makes start() do nothing. Replacing an ended one raises the generation, which
    // also cancels a restart still in its delay.
    if (process && !process->poll()) return;
    state_->stop_requested = false;
    state_->spawn();
}

void ChildProcess::reset_backoff() { state_->backoff = 1; }

bool ChildProcess::send(const Json& message) { return send_line(encode_line(message)); }

// Holding `lock` for the whole write keeps lines from several threads from mixing, but a child
// that stops reading makes the other senders wait too.
bool ChildProcess::send_line(std::string_view line) {
    State& state = *state_;
    std::lock_guard guard(state.lock);
    std::shared_ptr<Process> process = state.current_process();
    if (!process || process->poll()) {
        log_ipc(LogLevel::warning,
                format_text("[%s] send failed: process not running", state.name.c_str()));
        return false;
    }
    if (!process->write_line(line)) {
        log_ipc(LogLevel::warning,
                format_text("[%s] send failed: broken pipe", state.name.c_str()));
        return false;
    }
    return true;
}

void ChildProcess::stop(int timeout_seconds) { state_->stop(timeout_seconds); }

void ChildProcess::forbid_restart() { state_->forbid_restart(); }

void ChildProcess::restart(const EnvVars& extra_env) {
    // stop() switches auto_restart off, so the earlier choice is saved here and put back.
    bool was_auto = state_->auto_restart;
    state_->stop(5);
    state_->auto_restart = was_auto;
    // Clearing this does not revive an old delayed restart: stop() has already raised the
    // generation it compares.
    state_->stop_requested = false;
    state_->backoff = 1;
    std::lock_guard guard(state_->lock);
    state_->next_env = extra_env;
    state_->spawn();
}

bool ChildProcess::is_alive() const {
    std::shared_ptr<Process> process = state_->current_process();
    return process && !process->poll();
}

// Gives the last process's id even after it has ended; empty only before the first successful
// spawn.
std::optional<int> ChildProcess::pid() const {
    std::shared_ptr<Process> process = state_->current_process();
    if (!process) return std::nullopt;
    return process->pid;
}

const std::string& ChildProcess::name() const { return state_->name; }

bool ChildProcess::auto_restart() const { return state_->auto_restart; }

void ChildProcess::set_auto_restart(bool on) { state_->auto_restart = on; }

}  // namespace core::ipc
