#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/fd_io.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{10};
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChildStackBytes = 256 * 1024;
constexpr size_t kArgsOnThreadStack = 4096;

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& word : argv) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Whole seconds without a fraction ("30"), others with up to three digits ("0.25").
std::string seconds_text(milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1000.0);
    std::string result = text;
    result.erase(result.find_last_not_of('0') + 1);
    return result;
}

ProcessStartError start_error(int err, const std::string& name) {
    return ProcessStartError("[Errno " + std::to_string(err) + "] " +
                             std::generic_category().message(err) + ": '" + name + "'");
}

void check_folder(const std::filesystem::path& cwd) {
    if (cwd.empty()) return;
    struct stat info {};
    if (::stat(cwd.c_str(), &info) != 0) throw start_error(errno, cwd.string());
    if (!S_ISDIR(info.st_mode)) throw start_error(ENOTDIR, cwd.string());
}

void check_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    if (argv.empty() || argv.front().empty()) throw ProcessStartError("no program given");
    check_folder(cwd);
}

// Writing into a pipe whose reader has gone raises SIGPIPE in the writing
// thread. While a run feeds a child, SIGPIPE stays blocked in this thread and
// a SIGPIPE it caused is taken off again, so the write just fails with EPIPE.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{};
            sigtimedwait(&sigpipe_, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t sigpipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

// The parent's end does not block (the child's end is a separate open file
// and keeps blocking).
Pipe make_child_pipe(bool parent_reads) {
    Pipe pipe;
    try {
        pipe = make_pipe();
    } catch (const std::system_error& error) {
        throw start_error(error.code().value(), "pipe");
    }
    const int parent_end = parent_reads ? pipe.read.get() : pipe.write.get();
    ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
    return pipe;
}

// A failed posix_spawn, in the words of a failed start.
template <typename Start>
pid_t spawn_or_throw(Start start) {
    try {
        return start();
    } catch (const SpawnError& error) {
        throw start_error(error.code().value(), error.subject);
    }
}

// The stack a started child runs on until its exec, with a guard page below
// it: the child runs in the caller's memory, where an overflow would
// otherwise write into whatever lies below.
class ChildStack {
  public:
    explicit ChildStack(std::size_t size)
        : guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), size_(size + guard_) {
        void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw start_error(errno, "mmap");
        base_ = static_cast<char*>(base);
        ::mprotect(base_, guard_, PROT_NONE);
    }
    ~ChildStack() { ::munmap(base_, size_); }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    void* top() const { return base_ + size_; }  // stacks grow down on every Linux target

    // A child ends at its exec without returning from its frames: the address
    // sanitizer's marks of them would stay on the stack for the next child.
    void forget_frames() const {
#if defined(__SANITIZE_ADDRESS__)
        __asan_unpoison_memory_region(base_ + guard_, size_ - guard_);
#endif
    }

  private:
    std::size_t guard_;
    std::size_t size_;
    char* base_ = nullptr;
};

// Each thread keeps its stack for the children it starts: the thread waits
// while a child runs on it, and unmapping a stack after every start would
// flush the TLB of every core the process runs on.
ChildStack& thread_child_stack() {
    thread_local ChildStack stack(kChildStackBytes);
    return stack;
}

// What happens in the child between its start and its program: standard
// streams redirected or put on /dev/null, every other descriptor closed, the
// folder entered, a process group (or session) of its own, default signal
// handling with nothing blocked, and the resource limits. glibc's
// posix_spawn does all of it but the limits. A child with limits is started
// the way posix_spawn starts one, sharing the caller's memory while the
// caller's thread waits for its exec (clone with CLONE_VM | CLONE_VFORK), and
// does the same steps itself. A fork instead would mark every page of a busy
// caller copy-on-write and cost each of its threads page faults afterwards.
// In the child only async-signal-safe calls are made, none that allocates.
class ChildSetup {
  public:
    void redirect(int fd, int target) { streams_.push_back({target, fd, 0}); }
    void open_null(int target, int flags) { streams_.push_back({target, -1, flags}); }
    void finish(const std::filesystem::path& cwd, SpawnGroup group,
                const std::vector<ResourceLimit>& limits) {
        cwd_ = cwd;
        group_ = group;
        limits_ = limits;
    }

    pid_t spawn(const std::vector<std::string>& argv, char* const* envp) const {
        return limits_.empty() ? spawn_posix(argv, envp) : spawn_cloned(argv, envp);
    }

  private:
    struct Stream {
        int target;
        int fd;  // -1: /dev/null, opened with `flags`
        int flags;
    };

    // What the child reads from the caller's memory, and where it leaves the
    // error number of a failed step for the caller to find.
    struct ChildStart {
        const ChildSetup* setup;
        char* const* args;
        char* const* envp;
        int error;
    };

    pid_t spawn_posix(const std::vector<std::string>& argv, char* const* envp) const {
        return spawn_or_throw([&] {
            Spawner spawner;
            for (const Stream& stream : streams_) {
                if (stream.fd >= 0) {
                    spawner.redirect(stream.fd, stream.target);
                } else {
                    spawner.open_null(stream.target, stream.flags);
                }
            }
            spawner.finish(cwd_, group_, {SIGPIPE});
            return spawner.spawn(argv, envp);
        });
    }

    // The caller's thread goes on once the child has called exec or ended;
    // a failed step has left its error number in `start.error` by then.
    pid_t spawn_cloned(const std::vector<std::string>& argv, char* const* envp) const {
        const std::vector<char*> args = c_strings(argv);
        // execvpe builds the searched paths, and an argument list for a
        // script, on this stack: a very long list gets a stack of its own.
        std::optional<ChildStack> own_stack;
        if (args.size() > kArgsOnThreadStack) {
            own_stack.emplace(kChildStackBytes + args.size() * sizeof(char*));
        }
        const ChildStack& stack = own_stack ? *own_stack : thread_child_stack();
        ChildStart start{this, args.data(), envp, 0};
        sigset_t all;
        sigfillset(&all);
        sigset_t previous;
        pthread_sigmask(SIG_SETMASK, &all, &previous);  // no handler of ours runs in the child
        const pid_t pid = ::clone(&ChildSetup::enter_child, stack.top(),
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
        const int clone_error = errno;
        stack.forget_frames();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (pid < 0) throw start_error(clone_error, "clone");
        if (start.error != 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw start_error(start.error, argv.front());
        }
        return pid;
    }

    static int enter_child(void* start) {
        auto* child = static_cast<ChildStart*>(start);
        child->setup->run_child(*child);
    }

    [[noreturn]] void run_child(ChildStart& start) const {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            struct sigaction action {};
            if (::sigaction(signal_number, nullptr, &action) != 0) continue;
            if (action.sa_handler != SIG_DFL &&
                (action.sa_handler != SIG_IGN || signal_number == SIGPIPE)) {
                ::signal(signal_number, SIG_DFL);
            }
        }
        const bool grouped =
            group_ == SpawnGroup::own_session ? ::setsid() >= 0 : ::setpgid(0, 0) == 0;
        if (!grouped) fail_in_child(start);
        for (const Stream& stream : streams_) {
            int fd = stream.fd;
            if (fd < 0 && (fd = ::open("/dev/null", stream.flags)) < 0) fail_in_child(start);
            if (fd == stream.target) {
                ::fcntl(fd, F_SETFD, 0);
            } else if (::dup2(fd, stream.target) < 0) {
                fail_in_child(start);
            }
            if (stream.fd < 0 && fd != stream.target) ::close(fd);
        }
        // Everything else goes at exec.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        }
        if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) fail_in_child(start);
        for (const ResourceLimit& limit : limits_) {
            // Never above the limit this process got: only lowering needs no privilege.
            rlimit value{};
            if (::getrlimit(limit.resource, &value) != 0) fail_in_child(start);
            value.rlim_max = std::min(value.rlim_max, static_cast<rlim_t>(limit.value));
            value.rlim_cur = value.rlim_max;
            if (::setrlimit(limit.resource, &value) != 0) fail_in_child(start);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(start.args[0], start.args, start.envp);
        fail_in_child(start);
    }

    [[noreturn]] static void fail_in_child(ChildStart& start) {
        start.error = errno;
        ::_exit(127);
    }

    std::vector<Stream> streams_;
    std::filesystem::path cwd_;
    SpawnGroup group_ = SpawnGroup::own_group;
    std::vector<ResourceLimit> limits_;
};

void kill_group_of(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // also the child itself, in case it left the group
}

// The children that runs wait for, so that a process that ends without
// unwinding its threads can end them first. A child is reaped only under the
// lock, after it left the list: a listed id is never one reused since. Starts
// under way are counted, so that the end waits for a child that is being
// started and has no id in the list yet.
class RunningChildren {
  public:
    void begin_start() {
        std::lock_guard guard(mutex_);
        ++starting_;
    }

    // The started child joins the list; once the process is ending it is
    // killed instead, before the end may go on. -1: the start failed.
    void finish_start(pid_t pid) {
        std::lock_guard guard(mutex_);
        if (pid > 0 && ending_) {
            kill_group_of(pid);
            wait_until_ended(pid);
        } else if (pid > 0) {
            pids_.insert(pid);
        }
        --starting_;
        started_.notify_all();
    }

    template <typename Reap>
    void remove_and_reap(pid_t pid, Reap reap) {
        std::lock_guard guard(mutex_);
        pids_.erase(pid);
        reap();
    }

    // Kills every listed child's group and waits until each child has ended,
    // leaving it to be reaped by its run (or by the end of this process).
    void end_all() {
        std::unique_lock lock(mutex_);
        ending_ = true;
        started_.wait(lock, [&] { return starting_ == 0; });
        for (pid_t pid : pids_) kill_group_of(pid);
        for (pid_t pid : pids_) wait_until_ended(pid);
    }

  private:
    static void wait_until_ended(pid_t pid) {
        siginfo_t info{};
        while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }

    std::mutex mutex_;
    std::condition_variable started_;
    std::set<pid_t> pids_;
    int starting_ = 0;
    bool ending_ = false;
};

// Never destroyed: runs of other threads may still use it while the process ends.
RunningChildren& running_children() {
    static RunningChildren* children = new RunningChildren;
    return *children;
}

// Starts the child counted as a start under way until it is listed (or,
// when the process is ending, killed).
pid_t start_listed_child(const ChildSetup& setup, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
    running_children().begin_start();
    pid_t pid = -1;
    try {
        pid = setup.spawn(argv, c_strings(environment).data());
    } catch (...) {
        running_children().finish_start(-1);
        throw;
    }
    running_children().finish_start(pid);
    return pid;
}

// A started child leading its own process group. Until it is reaped, the
// group cannot vanish and its id cannot be reused, so killing -pid is safe.
class Child {
  public:
    // The glibc 2.36 wrapper of pidfd_open lacks C linkage; the system call is plain.
    explicit Child(pid_t pid)
        : pid_(pid), exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Child() {
        if (reaped_) return;
        kill_group();
        reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Readable once the child has ended; -1 where the kernel offers none.
    int exit_fd() const { return exit_fd_.get(); }

    bool has_ended() const {
        siginfo_t info{};
        if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        return info.si_pid != 0;
    }

    void kill_group() const { kill_group_of(pid_); }

    // The wait status; -1 when the child was reaped elsewhere (SIGCHLD ignored).
    int reap() {
        int status = 0;
        pid_t done = -1;
        running_children().remove_and_reap(pid_, [&] {
            do {
                done = ::waitpid(pid_, &status, 0);
            } while (done < 0 && errno == EINTR);
        });
        reaped_ = true;
        return done == pid_ ? status : -1;
    }

  private:
    pid_t pid_;
    UniqueFd exit_fd_;
    bool reaped_ = false;
};

// The parent's ends of the child's standard streams: feeds the input and
// collects both outputs as they become ready, never blocking on one of them.
class ChildStreams {
  public:
    ChildStreams(UniqueFd input, std::string_view input_data, UniqueFd out, UniqueFd err)
        : input_(std::move(input)),
          input_data_(input_data),
          out_(std::move(out)),
          err_(std::move(err)) {
        if (input_data_.empty()) input_.reset();
    }

    // Waits up to `wait_ms` (-1: without bound) for a stream or the exit fd.
    void exchange(int wait_ms, int exit_fd) {
        pollfd fds[4];
        UniqueFd* owners[4] = {};
        nfds_t count = 0;
        const auto watch = [&](UniqueFd* owner, int fd, short events) {
            fds[count] = pollfd{fd, events, 0};
            owners[count++] = owner;
        };
        if (input_) watch(&input_, input_.get(), POLLOUT);
        if (out_) watch(&out_, out_.get(), POLLIN);
        if (err_) watch(&err_, err_.get(), POLLIN);
        if (exit_fd >= 0) watch(nullptr, exit_fd, POLLIN);
        if (::poll(fds, count, wait_ms) <= 0) return;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0 || owners[i] == nullptr) continue;
            if (owners[i] == &input_) {
                write_input();
            } else {
                read_some(*owners[i], owners[i] == &out_ ? out_text_ : err_text_);
            }
        }
    }

    // Takes what an ended child left in the pipes.
    void drain() {
        input_.reset();
        while (out_ && read_some(out_, out_text_)) {
        }
        while (err_ && read_some(err_, err_text_)) {
        }
    }

    std::string take_out() { return std::move(out_text_); }
    std::string take_err() { return std::move(err_text_); }

  private:
    // A child that stops reading (EPIPE, or any other failure) gets no more.
    void write_input() {
        const size_t size = std::min(kChunk, input_data_.size() - written_);
        const ssize_t done = ::write(input_.get(), input_data_.data() + written_, size);
        if (done < 0) {
            if (errno != EAGAIN && errno != EINTR) input_.reset();
            return;
        }
        written_ += static_cast<size_t>(done);
        if (written_ == input_data_.size()) input_.reset();
    }

    // True when bytes came; the stream is closed at its end or on a failure.
    bool read_some(UniqueFd& fd, std::string& text) {
        char buffer[kChunk];
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
        return false;
    }

    UniqueFd input_;
    std::string_view input_data_;
    size_t written_ = 0;
    UniqueFd out_;
    UniqueFd err_;
    std::string out_text_;
    std::string err_text_;
};

// How long one poll may wait: until the deadline, and no longer than a tick
// when a stop flag must be watched or the child's end cannot be polled.
int wait_ms(Clock::time_point now, std::optional<Clock::time_point> deadline, bool tick) {
    long long wait = -1;
    if (deadline) {
        wait = std::max<long long>(1, std::chrono::ceil<milliseconds>(*deadline - now).count());
    }
    if (tick && (wait < 0 || wait > kTick.count())) wait = kTick.count();
    return static_cast<int>(std::min<long long>(wait, 1'000'000));
}

ProcessResult result_of(int status, ChildStreams& streams) {
    ProcessResult result;
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    result.out = streams.take_out();
    result.err = streams.take_err();
    return result;
}

// The signals a foreground run takes itself, blocked while it runs and taken
// with sigwaitinfo: SIGCHLD (with its default action, so that the child can be
// waited for) and the forwarded signals that are not ignored.
class ForegroundSignals {
  public:
    explicit ForegroundSignals(const std::vector<int>& forwarded) {
        sigemptyset(&taken_);
        sigaddset(&taken_, SIGCHLD);
        for (int signal_number : forwarded) {
            struct sigaction current {};
            if (::sigaction(signal_number, nullptr, &current) == 0 &&
                current.sa_handler != SIG_IGN) {
                sigaddset(&taken_, signal_number);
            }
        }
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &default_action, &previous_sigchld_);
        pthread_sigmask(SIG_BLOCK, &taken_, &previous_mask_);
    }
    // A signal that came after the child's end had no one left to go to.
    ~ForegroundSignals() {
        const timespec no_wait{};
        while (sigtimedwait(&taken_, nullptr, &no_wait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        ::sigaction(SIGCHLD, &previous_sigchld_, nullptr);
    }
    ForegroundSignals(const ForegroundSignals&) = delete;
    ForegroundSignals& operator=(const ForegroundSignals&) = delete;

    int next() const {
        for (;;) {
            const int signal_number = sigwaitinfo(&taken_, nullptr);
            if (signal_number > 0) return signal_number;
        }
    }

  private:
    sigset_t taken_{};
    sigset_t previous_mask_{};
    struct sigaction previous_sigchld_ {};
};

// A program in a session of its own, its standard streams on /dev/null.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    check_command(argv, cwd);
    ChildSetup setup;
    setup.open_null(STDIN_FILENO, O_RDONLY);
    setup.open_null(STDOUT_FILENO, O_WRONLY);
    setup.open_null(STDERR_FILENO, O_WRONLY);
    setup.finish(cwd, SpawnGroup::own_session, {});
    return setup.spawn(argv, environ);
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this process ends,
        // which is still better than failing a start that succeeded.
    }
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
    check_command(options.argv, options.cwd);
    if (options.stdin_data && options.stdin_fd >= 0) {
        throw std::invalid_argument("run_process: standard input as bytes or as a file, not both");
    }
    SigpipeBlock sigpipe_block;
    Pipe input;
    if (options.stdin_data) input = make_child_pipe(false);
    Pipe out = make_child_pipe(true);
    Pipe err = make_child_pipe(true);

    ChildSetup setup;
    if (options.stdin_data) {
        setup.redirect(input.read.get(), STDIN_FILENO);
    } else if (options.stdin_fd >= 0) {
        setup.redirect(options.stdin_fd, STDIN_FILENO);
    } else {
        setup.open_null(STDIN_FILENO, O_RDONLY);
    }
    setup.redirect(out.write.get(), STDOUT_FILENO);
    setup.redirect(err.write.get(), STDERR_FILENO);
    setup.finish(options.cwd, SpawnGroup::own_group, options.limits);
    const std::vector<std::string> environment = environment_with(options.extra_env);
    Child child(start_listed_child(setup, options.argv, environment));
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;

    input.read.reset();
    out.write.reset();
    err.write.reset();
    const std::string_view input_data =
        options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    ChildStreams streams(std::move(input.write), input_data, std::move(out.read),
                         std::move(err.read));
    const bool tick = options.stop_flag != nullptr || child.exit_fd() < 0;
    while (!child.has_ended()) {
        const auto now = Clock::now();
        if (deadline && now > *deadline) {
            child.kill_group();
            child.reap();
            throw ProcessTimeout("Command '" + command_text(options.argv) + "' timed out after " +
                                 seconds_text(*options.timeout) + " seconds");
        }
        if (options.stop_flag != nullptr && options.stop_flag->load()) {
            child.kill_group();
            child.reap();
            throw ProcessStopped("Command '" + command_text(options.argv) + "' was stopped");
        }
        streams.exchange(wait_ms(now, deadline, tick), child.exit_fd());
    }
    // Whatever the child left running in its group goes with it: nothing a
    // run starts outlives the run.
    child.kill_group();
    streams.drain();
    const int status = child.reap();
    return result_of(status, streams);
}

void end_running_children() { running_children().end_all(); }

int run_in_foreground(const ForegroundOptions& options) {
    if (options.program.empty()) throw ProcessStartError("no program given");
    check_folder(options.cwd);
    ForegroundSignals signals(options.forwarded_signals);
    const pid_t pid = spawn_or_throw([&] {
        Spawner spawner;
        spawner.finish(options.cwd, SpawnGroup::own_group, {SIGPIPE});
        return spawner.spawn(options.argv, c_strings(options.env).data(), options.program);
    });
    for (;;) {
        const int signal_number = signals.next();
        if (signal_number != SIGCHLD) {
            ::kill(pid, signal_number);
            continue;
        }
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
}

void end_with_parent(pid_t parent, int signal_number) {
    if (::prctl(PR_SET_PDEATHSIG, signal_number) != 0) {
        throw std::system_error(errno, std::generic_category(), "prctl");
    }
    // The parent may have ended before the request: then no signal comes.
    // Sent to the process, not this thread, so that a thread waiting for it
    // with sigwait takes it.
    if (::getppid() != parent) ::kill(::getpid(), signal_number);
}

void start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    reap_in_background(spawn_detached(argv, cwd));
}

std::optional<int> start_detached_for_status(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds wait) {
    const pid_t pid = spawn_detached(argv, {});
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kTick);
    }
    reap_in_background(pid);
    return std::nullopt;
}

}  // namespace platform
