/*
 * Runs real shell scripts through the process functions and judges them by what they leave behind:
 * exit codes, captured streams, or files in a temporary folder. Where a run is to be killed,
 * several scripts first write their pids to a file, and the test then polls until those processes
 * are dead. Ending the children for good would spoil the tests that follow, so those steps run in
 * the child of a death test and report through its exit code. Further tests cover resource limits,
 * detached starts and foreground runs.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using platform::ProcessOptions;
using platform::ProcessResult;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

// Every run gets a generous time-out, so a fault fails the test instead of
// hanging it.
ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    // The script is a single argument, so it needs no quoting here, and $$ inside it is the pid of
    // the shell that run_process started.
    options.argv = {"sh", "-c", script};
    options.timeout = 20s;
    return options;
}

// Waits (bounded: at least half a minute, which holds on one busy core under
// the sanitizers) for something another process or thread brings about.
bool eventually(const std::function<bool()>& condition) {
    // 3000 sleeps of 10 ms make 30 seconds; the time the condition itself takes comes on top.
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a change that came during the final sleep.
    return condition();
}

// Gone, or dead and waiting for a parent (init in a container may never reap).
bool is_dead(pid_t pid) {
    // Signal 0 is not delivered, it only tests for the process. Other errors, such as EPERM, mean
    // that the pid still exists, so ESRCH alone counts as gone.
    const auto gone = [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; };
    if (gone()) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the state is
    // looked for after the last one: "12 (sh) Z 1" gives " Z ".
    const auto close = stat.rfind(')');
    // No status to read: the zombie was reaped between the two looks.
    if (close == std::string::npos) return gone();
    return stat.compare(close + 1, 3, " Z ") == 0;
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::istringstream in(read_file(file));
    std::vector<pid_t> pids;
    // Reading stops at the end of the text or at the first word that is no number, so an empty
    // text gives an empty list.
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

// Input bytes of every value, so nothing is lost to a text conversion.
std::string patterned_bytes(size_t size) {
    std::string bytes(size, '\0');
    // As 7 is odd, each block of 256 bytes holds every value once. The block number shifts the
    // pattern, so swapped blocks show: byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        int exit_code;
        int term_signal;
    };
    // The two ways to end exclude each other: a normal exit leaves term_signal at 0, a signal
    // leaves exit_code at -1.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 7", 7, 0},
        {"exit 255", 255, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
    };
    for (const auto& c : cases) {
        const ProcessResult result = platform::run_process(shell(c.script));
        EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(result.term_signal, c.term_signal) << c.script;
    }
}

TEST(RunProcess, KeepsStandardOutputAndErrorApart) {
    const ProcessResult result =
        platform::run_process(shell("printf 'to out'; printf 'to err\\n' >&2; exit 3"));
    // One text ends without a newline and the other with one: the output must come back with
    // nothing added or trimmed.
    EXPECT_EQ(result.out, "to out");
    EXPECT_EQ(result.err, "to err\n");
    EXPECT_EQ(result.exit_code, 3);
}

TEST(RunProcess, DrainsMoreThanAPipeHoldsOnBothStreamsAtOnce) {
    const size_t mib = 1 << 20;
    // Each stream carries 1 MiB, far more than the 64 KiB a Linux pipe holds by default. A caller
    // reading one stream to its end before the other would hang: the shell waits for both writers
    // and keeps both pipes open meanwhile.
    const ProcessResult result =
        platform::run_process(shell("head -c 1048576 /dev/zero | tr '\\0' o & "
                                    "head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(mib, 'o'));
    EXPECT_EQ(result.err, std::string(mib, 'e'));
}

TEST(RunProcess, FeedsInputWhileTheChildWritesItBack) {
    // 2 MiB overfill the pipes in both directions. If all input were written before reading, cat
    // would block on its full output, stop reading, and both sides would wait for each other.
    const std::string input = patterned_bytes(2 << 20);
    for (const char* script : {"cat", "cat >&2"}) {
        ProcessOptions options = shell(script);
        options.stdin_data = input;
        const ProcessResult result = platform::run_process(options);
        EXPECT_EQ(result.exit_code, 0) << script;
        // Compared inside EXPECT_TRUE, so a failure prints the script and not megabytes of binary
        // data.
        EXPECT_TRUE((result.out + result.err) == input) << script;
        // The joined text alone would also match if the bytes were split over both streams; one of
        // them has to be empty.
        EXPECT_TRUE(result.out.empty() || result.err.empty()) << script;
    }
}

TEST(RunProcess, ChildThatNeverReadsItsInputEndsNormally) {
    // One ends at once, one after our writes have filled the pipe.
    for (const char* script : {"echo done", "sleep 0.1; echo done"}) {
        ProcessOptions options = shell(script);
        // 1 MiB cannot fit into the pipe, so part of it is still unwritten when the child ends.
        // The broken pipe that follows must neither kill the caller nor turn the run into a
        // failure.
        options.stdin_data = std::string(1 << 20, 'x');
        const ProcessResult result = platform::run_process(options);
        EXPECT_EQ(result.exit_code, 0) << script;
        EXPECT_EQ(result.out, "done\n") << script;
    }
}

TEST(RunProcess, TimeOutKillsTheChildAndItsGrandchild) {
    TempFolder folder;
    // The rename makes the file appear complete or not at all, so a reader never finds one pid of
    // two. $$ is the shell, $! the sleep it started.
    const std::string script =
        "echo $$ > pids.tmp; sleep 60 & echo $! >> pids.tmp; mv pids.tmp pids; wait";
    ProcessOptions options = shell(script);
    options.cwd = folder.path();
    options.timeout = 5s;  // the script writes its pids first, on a busy machine too
    try {
        platform::run_process(options);
        ADD_FAILURE() << "no time-out";
    } catch (const platform::ProcessTimeout& timeout) {
        // The message joins the arguments with spaces, without quoting them, and shows whole
        // seconds without a fraction.
        EXPECT_EQ(timeout.what(), "Command 'sh -c " + script + "' timed out after 5 seconds");
    }

    const std::vector<pid_t> pids = read_pids(folder / "pids");
    ASSERT_EQ(pids.size(), 2u) << "the script did not get to write its pids";
    // Killing just the shell would leave the sleep running for its full minute, longer than the
    // usual half minute of polling, so this holds when the whole group is killed.
    for (const pid_t pid : pids) EXPECT_TRUE(eventually([&] { return is_dead(pid); })) << pid;
}

TEST(RunProcess, TimeOutTextShowsAFractionOfASecond) {
    ProcessOptions options;
    options.argv = {"sleep", "30"};
    // 250 ms must appear as 0.25, neither rounded to whole seconds nor padded with zeros.
    options.timeout = 250ms;
    try {
        platform::run_process(options);
        ADD_FAILURE() << "no time-out";
    } catch (const platform::ProcessTimeout& timeout) {
        EXPECT_STREQ(timeout.what(), "Command 'sleep 30' timed out after 0.25 seconds");
    }
}

TEST(RunProcess, ReturnsWhenTheChildEndsThoughAGrandchildHoldsItsPipes) {
    // The shell exits at once, but the sleep keeps the write ends of both pipes. A run that waited
    // for end of file would last until its time-out of 20 seconds and throw.
    const ProcessResult result = platform::run_process(shell("sleep 60 & echo $!"));
    EXPECT_EQ(result.exit_code, 0);
    // stoi stops at the newline that echo adds.
    const pid_t grandchild = std::stoi(result.out);
    EXPECT_TRUE(eventually([&] { return is_dead(grandchild); }));
}

TEST(RunProcess, StopFlagEndsTheRun) {
    TempFolder folder;
    std::atomic<bool> stop{false};
    // The flag is set even when the file never appears, so run_process is stopped in any case and
    // the join below cannot hang on it.
    std::thread stopper([&] {
        eventually([&] { return std::filesystem::exists(folder / "started"); });
        stop = true;
    });
    ProcessOptions options = shell("echo $$ > started.tmp; mv started.tmp started; sleep 60");
    options.cwd = folder.path();
    options.stop_flag = &stop;
    // The exception comes out of run_process in this thread; the stopper only sets the flag. The
    // script's sleep of 60 seconds exceeds the time-out of 20, so without the flag ProcessTimeout
    // would come instead.
    EXPECT_THROW(platform::run_process(options), platform::ProcessStopped);
    stopper.join();

    const std::vector<pid_t> pids = read_pids(folder / "started");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(eventually([&] { return is_dead(pids[0]); }));
}

TEST(RunProcess, StopFlagSetBeforehandStopsAtOnce) {
    // The flag is never changed during the run, so it has to be looked at and not waited for as a
    // change from false to true.
    const std::atomic<bool> stop{true};
    ProcessOptions options = shell("sleep 60");
    options.stop_flag = &stop;
    EXPECT_THROW(platform::run_process(options), platform::ProcessStopped);
}

// Runs in a death test's child, as the end is for good: each failed step
// answers with its own exit code.
int end_while_a_run_waits(const std::filesystem::path& folder) {
    std::optional<ProcessResult> result;
    // run_process blocks until its program ends, so it needs a thread of its own while this one
    // calls end_running_children.
    std::thread run([&] {
        ProcessOptions options =
            shell("echo $$ > pids.tmp; sleep 60 & echo $! >> pids.tmp; mv pids.tmp pids; wait");
        options.cwd = folder;
        result = platform::run_process(options);
    });
    // A step that fails leaves the run waiting: the process ends with the step's code.
    const auto failed = [&run](int code) {
        // Destroying a thread that is still joinable calls std::terminate, and the abort would
        // hide the step's code.
        run.detach();
        return code;
    };
    if (!eventually([&] { return std::filesystem::exists(folder / "pids"); })) return failed(1);
    platform::end_running_children();
    const std::vector<pid_t> pids = read_pids(folder / "pids");
    // Looked at once, without polling: the shell has to be dead when end_running_children returns.
    // A zombie counts as dead here.
    if (pids.size() != 2 || !is_dead(pids[0])) return failed(2);  // ended before the call returned
    run.join();
    // The waiting run does not throw; it returns a result that names the signal its program was
    // killed with.
    if (!result || result->term_signal != SIGKILL) return 3;
    if (!eventually([&] { return is_dead(pids[1]); })) return 4;  // its group went too
    // A run begun after the call is killed as well, otherwise this one would reach its time-out
    // and throw.
    if (platform::run_process(shell("sleep 60")).term_signal != SIGKILL) return 5;
    return 0;
}

TEST(EndRunningChildren, EndsTheProgramsOfRunningRunsAndOfEveryLaterOne) {
    TempFolder folder;
    // _Exit skips static destructors and exit handlers, so the status the test sees is exactly the
    // number of the failed step, or 0.
    EXPECT_EXIT(std::_Exit(end_while_a_run_waits(folder.path())), testing::ExitedWithCode(0), "");
}

// Runs in a death test's child: threads start short runs without pause (with
// a limit, as renderers are started), then the process ends as the scanner
// does, at once after end_running_children.
int end_while_runs_start(const std::filesystem::path& folder) {
    std::atomic<bool> ending{false};
    std::vector<std::thread> starters;
    // Eight threads make it likely that some of them are in the middle of a start when the end
    // comes.
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] {
            while (!ending.load()) {
                // exec replaces the shell by sleep under the same pid, so the number in the file
                // stays that of the program to look for.
                ProcessOptions options = shell("echo $$ >> pids; exec sleep 30");
                options.cwd = folder;
                // The time-out cuts each run short, so a thread can begin about ten of them in the
                // 300 ms below.
                options.timeout = 30ms;
                options.limits = {{RLIMIT_AS, std::uint64_t{1} << 32}};
                try {
                    // Timing out is the usual end of these runs. An exception leaving the thread
                    // function would terminate the process, so it is swallowed and the loop goes
                    // on.
                    platform::run_process(options);
                } catch (const std::exception&) {
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    // Set before the call, so starters whose run is ended leave their loop instead of beginning
    // another.
    ending = true;
    platform::end_running_children();
    // The starters are not joined. _Exit runs no destructors, so the joinable threads in the
    // vector cause no std::terminate, and runs may still be starting at this very moment.
    std::_Exit(0);
}

TEST(EndRunningChildren, NoProgramOutlivesAProcessThatEndsWhileRunsStart) {
    TempFolder folder;
    // Whether a start falls into the critical moment is a matter of timing, hence several
    // attempts. They all append to the same pids file, which is read once after the last.
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EXIT(end_while_runs_start(folder.path()), testing::ExitedWithCode(0), "");
    }
    std::this_thread::sleep_for(200ms);  // a child started unseen writes its id first
    const std::vector<pid_t> pids = read_pids(folder / "pids");
    std::vector<pid_t> alive;
    for (pid_t pid : pids) {
        if (!eventually([&] { return is_dead(pid); })) alive.push_back(pid);
    }
    // Survivors are killed before the checks, so a failing test leaves no programs behind.
    for (pid_t pid : alive) ::kill(pid, SIGKILL);
    // Guards against an empty success: with no runs recorded, the list of survivors would be empty
    // too.
    EXPECT_GT(pids.size(), 10u);
    EXPECT_TRUE(alive.empty()) << alive.size() << " of " << pids.size() << " runs outlived it";
}

TEST(RunProcess, ReportsWhatCannotStart) {
    TempFolder folder;
    write_file(folder / "not-executable", "#!/bin/sh\necho hi\n");
    ::chmod((folder / "not-executable").c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        std::filesystem::path cwd;
        std::string named;
    };
    // Each case names a part of the message that tells the causes apart. A folder given as the
    // program is refused like a file without execute permission, a missing working folder is named
    // instead of the program, and an empty argv is reported without starting anything.
    const Case cases[] = {
        {{"/nonexistent/brimlow-program"},
         {},
         "No such file or directory: '/nonexistent/brimlow-program'"},
        {{"brimlow-no-such-program", "--help"}, {}, "'brimlow-no-such-program'"},
        {{(folder / "not-executable").string()}, {}, "Permission denied"},
        {{folder.path().string()}, {}, "Permission denied"},
        {{"true"}, folder / "missing", "'" + (folder / "missing").string() + "'"},
        {{}, {}, "no program"},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.argv = c.argv;
        options.cwd = c.cwd;
        try {
            platform::run_process(options);
            ADD_FAILURE() << "started: " << c.named;
        } catch (const platform::ProcessStartError& error) {
            // Only a part is looked for, as the full text holds more, such as the error number.
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

TEST(RunProcess, LeaksNoDescriptorIntoTheChild) {
    // Opened the careless way, without close-on-exec.
    const int file = ::open("/proc/self/exe", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(file, 0);

    // $$ is the shell's pid, so the list shows the shell's descriptors and not the one ls opens to
    // read the folder.
    const ProcessResult result = platform::run_process(shell("ls /proc/$$/fd"));
    ::close(file);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(result.out, "0\n1\n2\n");
}

TEST(RunProcess, PassesExtraEnvironmentAndWorkingFolder) {
    TempFolder folder;
    ProcessOptions options =
        shell("printf '%s|%s|%s' \"$BRIMLOW_TEST_VALUE\" \"$HOME\" \"$(pwd -P)\"");
    // One variable is new, the other replaces a value normally inherited; the space must survive
    // in the first.
    options.extra_env = {{"BRIMLOW_TEST_VALUE", "two words"}, {"HOME", "/brimlow-home"}};
    options.cwd = folder.path();
    const ProcessResult result = platform::run_process(options);
    // pwd -P resolves symbolic links, so the expected path has to be canonical as well; a
    // temporary folder may lie behind a link.
    EXPECT_EQ(result.out,
              "two words|/brimlow-home|" + std::filesystem::canonical(folder.path()).string());
}

TEST(RunProcess, StandardInputIsAFileOrTheNullDevice) {
    TempFolder folder;
    write_file(folder / "input", "from a file\n");
    // The caller's descriptor is close-on-exec, yet the child has to find the file open as its
    // descriptor 0.
    const int input = ::open((folder / "input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ProcessOptions from_file = shell("cat");
    from_file.stdin_fd = input;
    EXPECT_EQ(platform::run_process(from_file).out, "from a file\n");
    ::close(input);

    // With neither stdin_data nor stdin_fd set, a child that reads gets end of file at once
    // instead of waiting on the caller's terminal.
    EXPECT_EQ(platform::run_process(shell("readlink /proc/$$/fd/0")).out, "/dev/null\n");
}

TEST(RunProcess, ChildGetsDefaultSigpipeHandlingWhenTheCallerIgnoresIt) {
    // An ignored signal stays ignored across exec, so without a reset the child would inherit this
    // setting. The previous action is put back right after the run, before the checks.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    // `yes` dies of SIGPIPE quietly; ignoring it, it would complain on
    // standard error about the broken pipe.
    const ProcessResult result = platform::run_process(shell("yes | head -c 2 >/dev/null"));
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result.exit_code, 0);
    // The exit code of a pipeline is that of its last program, head, so only this empty text tells
    // how yes ended.
    EXPECT_EQ(result.err, "");
}

// A limited child is started by its own steps instead of posix_spawn:
// everything else about the run must stay as it is without limits.
TEST(RunProcess, ResourceLimitsReachTheChildAndTheRunIsOtherwiseAlike) {
    const int careless = ::open("/proc/self/exe", O_RDONLY);  // without close-on-exec
    ASSERT_GE(careless, 0);
    TempFolder folder;
    struct Case {
        const char* name;
        std::string script;
        std::string out;
    };
    // ulimit -v counts in units of 1024 bytes, so the 256 MiB set below read as 262144. Two cases
    // leave the expected output empty because the loop checks them in other ways.
    const Case cases[] = {
        {"address space, soft and hard", "ulimit -v; ulimit -H -v", "262144\n262144\n"},
        {"descriptors", "ls /proc/$$/fd", "0\n1\n2\n"},
        {"environment and folder", "printf '%s|%s' \"$BRIMLOW_TEST_VALUE\" \"$(pwd -P)\"",
         "two words|" + std::filesystem::canonical(folder.path()).string()},
        {"input", "cat", "fed\n"},
        {"own process group", "ps -o pgid= -p $$ | tr -d ' '; echo $$", ""},
        {"a buffer of 300 MiB", "dd if=/dev/zero of=/dev/null bs=300M count=1 status=none", ""},
        {"exit status and both streams", "echo said; echo complained >&2; exit 3", "said\n"},
    };
    for (const Case& c : cases) {
        ProcessOptions options = shell(c.script);
        // 256u << 20 is 268435456 bytes. A buffer of 300 MiB goes beyond that, so dd must fail
        // with its own message, which shows that the limit is enforced and not merely reported.
        options.limits = {{RLIMIT_AS, 256u << 20}};
        options.extra_env = {{"BRIMLOW_TEST_VALUE", "two words"}};
        options.cwd = folder.path();
        options.stdin_data = "fed\n";
        const ProcessResult result = platform::run_process(options);
        // The numbers differ from run to run, so they are compared with each other: a group id
        // equal to the shell's pid means the shell leads its own group.
        if (std::string(c.name) == "own process group") {
            std::istringstream lines(result.out);
            std::string group, pid;
            lines >> group >> pid;
            EXPECT_EQ(group, pid) << c.name;
        } else if (std::string(c.name) == "a buffer of 300 MiB") {
            EXPECT_EQ(result.exit_code, 1) << c.name;
            EXPECT_NE(result.err.find("memory exhausted"), std::string::npos) << result.err;
        } else if (std::string(c.name) == "exit status and both streams") {
            EXPECT_EQ(result.out, c.out) << c.name;
            EXPECT_EQ(result.err, "complained\n") << c.name;
            EXPECT_EQ(result.exit_code, 3) << c.name;
        } else {
            EXPECT_EQ(result.out, c.out) << c.name;
            EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
        }
    }
    ::close(careless);
}

// A busy caller (the scanner) starts a limited child for every file: the
// start must not mark the caller's memory copy-on-write, which would cost a
// page fault for each page the caller writes afterwards.
TEST(RunProcess, ALimitedStartLeavesTheCallersPagesWritable) {
    constexpr std::size_t kPages = 8192;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Small pages are asked for below, as one fault on a huge page would stand for hundreds of
    // small ones and hide the cost being measured.
    void* mapped =
        ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ::madvise(mapped, kPages * page, MADV_NOHUGEPAGE);
    // volatile keeps the compiler from dropping writes whose values are never read.
    auto* bytes = static_cast<volatile char*>(mapped);
    const auto write_every_page = [&] {
        for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = 1;
    };
    // RUSAGE_THREAD leaves out faults of other threads in the test process.
    const auto faults = [] {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    // The first pass brings every page into memory, so faults in the second can only come from
    // pages that lost their write access in between.
    write_every_page();
    ProcessOptions options = shell("exit 0");
    options.limits = {{RLIMIT_AS, 256u << 20}};
    ASSERT_EQ(platform::run_process(options).exit_code, 0);
    const long before = faults();
    write_every_page();
    // A copy-on-write start would cost about one fault for each of the 8192 pages. The bound of
    // 819 leaves room for a few unrelated ones.
    EXPECT_LT(faults() - before, static_cast<long>(kPages / 10));
    ::munmap(mapped, kPages * page);
}

TEST(RunProcess, ALimitAboveTheCallersOwnGivesTheCallersInstead) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // An unlimited value could not be exceeded: adding 1000 to RLIM_INFINITY would wrap around to
    // a small number.
    ASSERT_NE(own.rlim_max, RLIM_INFINITY);
    ProcessOptions options = shell("ulimit -H -n; ulimit -S -n");
    // With a hard limit of 4096, 5096 is asked for and the child gets 4096, as its soft limit too.
    // Raising the hard limit would need a privilege, so the start must not fail over it.
    options.limits = {{RLIMIT_NOFILE, own.rlim_max + 1000}};
    const std::string hard = std::to_string(own.rlim_max);
    EXPECT_EQ(platform::run_process(options).out, hard + "\n" + hard + "\n");
}

TEST(RunProcess, ALimitedChildThatCannotStartIsReportedAlike) {
    ProcessOptions options;
    options.argv = {"brimlow-no-such-program"};
    options.limits = {{RLIMIT_AS, 256u << 20}};
    try {
        platform::run_process(options);
        ADD_FAILURE() << "started";
    } catch (const platform::ProcessStartError& error) {
        EXPECT_STREQ(error.what(),
                     "[Errno 2] No such file or directory: 'brimlow-no-such-program'");
    }
    // The same options are used again, so the address space limit still holds and the time-out is
    // tried on a limited child as well.
    options.argv = {"sh", "-c", "sleep 30 & echo $! ; wait"};
    options.timeout = 200ms;
    EXPECT_THROW(platform::run_process(options), platform::ProcessTimeout);
}

TEST(StartDetached, RunsInItsOwnSessionOnNullStreamsAndIsReaped) {
    TempFolder folder;
    // set -- splits the status line into $1, $2 and so on; $1 is the pid and $6 the session. The
    // name in $2 is "(sh)", without a space, so the positions hold.
    platform::start_detached(
        {"sh", "-c",
         "set -- $(cat /proc/$$/stat); "
         "echo $1 $6 $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > info.tmp; "
         "mv info.tmp info"},
        folder.path());
    // start_detached does not wait for the script, so its renamed file is the sign that the three
    // links and both ids are complete.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "info"); }));

    std::istringstream info(read_file(folder / "info"));
    pid_t pid = 0;
    pid_t session = 0;
    std::string in, out, err;
    info >> pid >> session >> in >> out >> err;
    // A session carries the pid of the process that created it, so equal numbers mean the shell
    // leads a session of its own.
    EXPECT_EQ(session, pid);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    // It is our child: only our reaper can make it vanish entirely.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST(StartDetached, ReportsWhatCannotStart) {
    TempFolder folder;
    // Although nobody waits for a detached program, a failed start still has to reach the caller
    // as an exception.
    EXPECT_THROW(platform::start_detached({"/nonexistent/brimlow-program"}),
                 platform::ProcessStartError);
    EXPECT_THROW(platform::start_detached({"true"}, folder / "missing"),
                 platform::ProcessStartError);
}

}  // namespace

// The program is a path of its own beside argv, and env is the child's complete environment, hence
// the PATH that the scripts need to find their tools.
platform::ForegroundOptions foreground_shell(const std::string& script) {
    platform::ForegroundOptions options;
    options.program = "/bin/sh";
    options.argv = {"sh", "-c", script};
    options.env = {"PATH=/usr/bin:/bin"};
    options.forwarded_signals = {SIGINT, SIGTERM, SIGHUP};
    return options;
}

TEST(RunInForeground, StartsTheProgramWithExactlyTheGivenArgumentsEnvironmentAndFolder) {
    TempFolder folder;
    platform::ForegroundOptions options = foreground_shell(
        "cat /proc/$$/cmdline > cmdline; env > env; pwd -P > cwd; set -- $(cat /proc/$$/stat); "
        "echo $5 > group; exit 7");
    // The shell still starts from options.program; this word only shows up as the first one in
    // cmdline.
    options.argv[0] = "an argv[0] of its own";
    options.env = {"PATH=/usr/bin:/bin", "BRIMLOW_ONLY=this one"};
    options.cwd = folder.path();
    EXPECT_EQ(platform::run_in_foreground(options), 7);

    std::string cmdline;
    // /proc gives the arguments with a zero byte after each, the last included.
    for (const auto& word : options.argv) cmdline += word + '\0';
    EXPECT_EQ(read_file(folder / "cmdline"), cmdline);
    const std::string env = read_file(folder / "env");
    EXPECT_NE(env.find("BRIMLOW_ONLY=this one\n"), std::string::npos) << env;
    // HOME, which a caller normally has, was not in the list and so must not be inherited.
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
    EXPECT_EQ(read_file(folder / "cwd"), std::filesystem::canonical(folder.path()).string() + "\n");
    // Its own process group: not ours.
    EXPECT_NE(std::stoi(read_file(folder / "group")), ::getpgrp());
}

TEST(RunInForeground, PassesOnTheSignalsThatReachTheCallerAndWaitsForTheEnd) {
    struct Case {
        int signal_number;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, "TERM"}, Case{SIGINT, "INT"}, Case{SIGHUP, "HUP"}}) {
        // The child signals its parent, which must hand the signal back.
        const std::string trap = std::string("trap 'sleep 0.1; exit 9' ") + c.name + "; ";
        // The script signals this test process, its parent. If the signal came back, the trap
        // answers with 9 after 0.1 seconds, which the call has to wait for. A shell runs a trap
        // only after its current command ends, so the loop sleeps in steps of 0.01 seconds.
        EXPECT_EQ(platform::run_in_foreground(foreground_shell(
                      trap + "kill -" + c.name + " $PPID; while :; do sleep 0.01; done")),
                  9)
            << c.name;
    }
}

TEST(RunInForeground, ReportsTheEndingSignalAsAShellDoes) {
    // SIGKILL is 9, so the result is 137.
    EXPECT_EQ(platform::run_in_foreground(foreground_shell("kill -KILL $$")), 128 + SIGKILL);
    EXPECT_EQ(platform::run_in_foreground(foreground_shell("exit 255")), 255);
}

TEST(RunInForeground, ReportsWhatCannotStart) {
    TempFolder folder;
    write_file(folder / "not-executable", "#!/bin/sh\necho hi\n");
    // Three different causes, no such file, no execute permission and a folder, all have to end in
    // the same exception type.
    for (const std::filesystem::path& program :
         {folder / "missing", folder / "not-executable", folder.path()}) {
        platform::ForegroundOptions options = foreground_shell("exit 0");
        options.program = program;
        EXPECT_THROW(platform::run_in_foreground(options), platform::ProcessStartError) << program;
    }
}
