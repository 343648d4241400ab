// The launcher with stand-in supervisors. The stand-in (tests/launcher/
// stand_in) becomes a shell that runs a script of the test with the argument
// list exactly as the launcher passed it: its argv[0] as $0, the rest as "$@".
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/place_program.h"
#include "support/start_option_cases.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessResult;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using test_support::write_script;

// The failed start tests compare standard error with this whole string, so one extra or missing
// line fails them. It also closes the expected notification text, where the newline comes from the
// printf of the recording script.
const std::string kFailureLines = std::string(launcher::START_FAILED_TEXT) + "\n";

// Builds the null-terminated pointer array that has the shape of environ. The pointers borrow the
// characters of the given strings, so the entries must outlive the result and stay unchanged while
// it is used. Without entries the array holds just the terminating null.
std::vector<const char*> environment_of(const std::vector<std::string>& entries) {
    std::vector<const char*> pointers;
    for (const auto& entry : entries) pointers.push_back(entry.c_str());
    pointers.push_back(nullptr);
    return pointers;
}

// The vectors are compared whole, so order counts too: the untouched entries keep their order, and
// PATH and then the data directory come last, wherever they stood before.
TEST(SupervisorEnvironment, PutsTheAppFolderFirstAndReplacesTheDataDirectory) {
    const fs::path inst = "/opt/Brimlow Zahnräder";
    // Far longer than PATH_MAX on Linux (4096), so a fixed-size buffer for the search path would
    // cut it or overflow.
    const std::string long_path = std::string(40'000, 'p');
    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"plain",
         {"HOME=/home/u", "PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8"},
         {"HOME=/home/u", "LANG=de_DE.UTF-8", "PATH=/opt/Brimlow Zahnräder/app:/usr/bin:/bin",
          "BRIMLOW_DATA_DIR=/opt/Brimlow Zahnräder/data"}},
        {"no PATH",
         {"HOME=/home/u"},
         {"HOME=/home/u", "PATH=/opt/Brimlow Zahnräder/app",
          "BRIMLOW_DATA_DIR=/opt/Brimlow Zahnräder/data"}},
        // A trailing ":" would put the working folder on the search path.
        {"empty PATH",
         {"PATH="},
         {"PATH=/opt/Brimlow Zahnräder/app", "BRIMLOW_DATA_DIR=/opt/Brimlow Zahnräder/data"}},
        {"earlier data directory",
         {"BRIMLOW_DATA_DIR=/elsewhere", "PATH=/bin", "BRIMLOW_DATA_DIRX=kept"},
         {"BRIMLOW_DATA_DIRX=kept", "PATH=/opt/Brimlow Zahnräder/app:/bin",
          "BRIMLOW_DATA_DIR=/opt/Brimlow Zahnräder/data"}},
        // getenv finds the first of two entries; the supervisor gets one.
        {"PATH twice",
         {"PATH=/first", "PATH=/second"},
         {"PATH=/opt/Brimlow Zahnräder/app:/first",
          "BRIMLOW_DATA_DIR=/opt/Brimlow Zahnräder/data"}},
        {"long PATH",
         {"PATH=" + long_path},
         {"PATH=/opt/Brimlow Zahnräder/app:" + long_path,
          "BRIMLOW_DATA_DIR=/opt/Brimlow Zahnräder/data"}},
    };
    for (const auto& c : cases) {
        // The temporary pointer vector lives until the end of the call's full expression, which is
        // long enough because the result consists of strings of its own.
        EXPECT_EQ(launcher::supervisor_environment(inst, environment_of(c.given).data()),
                  c.expected)
            << c.name;
    }
}

TEST(FindNotifySend, TakesTheFirstAbsoluteFolderThatHoldsAnExecutable) {
    TempFolder temp;
    // The folder "relative" gets a working script as well, so when a case passes it over, the
    // reason is the form of the entry and not a missing program.
    for (const char* folder : {"plain", "second", "relative"}) {
        write_script(temp / folder / "notify-send", "exit 0");
    }
    write_file(temp / "not-executable" / "notify-send", "#!/bin/sh\n");
    // A folder usually has its execute bits set, so a check of the permission alone would accept
    // this one as a program.
    fs::create_directories(temp / "folder-named" / "notify-send");
    const std::string t = temp.path().string();
    struct Case {
        std::string path_value;
        std::optional<fs::path> expected;
    };
    // The second case steps over a missing folder, a file without the execute bit and a folder of
    // that name before it reaches "second". The third has three entries to skip: "relative",
    // "./relative" and the empty one between the two colons, which a shell would take as the
    // working folder.
    const Case cases[] = {
        {t + "/plain:" + t + "/second", temp / "plain" / "notify-send"},
        {"/nonexistent:" + t + "/not-executable:" + t + "/folder-named:" + t + "/second",
         temp / "second" / "notify-send"},
        {"relative:./relative::" + t + "/second", temp / "second" / "notify-send"},
        {"relative:/nonexistent", std::nullopt},
        {"", std::nullopt},
    };
    // Relative entries would be searched from this folder.
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process, so it is put back after the loop; the
    // EXPECT checks don't return early, and the restoring line is reached after a failed case too.
    fs::current_path(temp.path());
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::find_notify_send(c.path_value), c.expected) << c.path_value;
    }
    fs::current_path(previous);
}

// Looks at names alone: a variable given with an empty value counts as set.
bool is_set_in(const std::vector<std::pair<std::string, std::string>>& env, const char* name) {
    for (const auto& entry : env) {
        if (entry.first == name) return true;
    }
    return false;
}

// An installation folder with the built launcher in it; a long one, deeper
// than any fixed-size path buffer, with non-ASCII names.
class Installation {
  public:
    Installation() : inst_(temp_ / "Brimlow Zahnräder") {
        // Six levels of 60 letters ("aaa…" to "fff…") with their separators add 366 characters to
        // the path, while each single name stays below the usual limit of 255 bytes.
        for (int level = 0; level < 6; ++level) inst_ /= std::string(60, 'a' + level);
        fs::create_directories(inst_ / "app");
        launcher_ = test_support::place_program(BRIMLOW_LAUNCHER, inst_);
        fs::create_directories(temp_ / "record");
    }

    const fs::path& inst() const { return inst_; }
    const fs::path& launcher() const { return launcher_; }
    fs::path record(const std::string& name) const { return temp_ / "record" / name; }
    // A folder beside the installation.
    fs::path beside(const std::string& name) const { return temp_ / name; }

    void supervisor_is_the_stand_in() const {
        // The third argument gives the copy the file name under which the launcher looks for its
        // supervisor.
        test_support::place_program(BRIMLOW_LAUNCHER_STAND_IN, inst_ / "app", "brimlow-core");
    }

    // The stand-in's script, and the launcher's arguments that run it.
    std::vector<std::string> arguments_for(const std::string& script,
                                           const std::vector<std::string>& more = {}) const {
        // There is one script file for each installation, and every call overwrites it, so a
        // script has to be run before the next one is written. Its path travels in the environment
        // that run() sets up, not in the argument list.
        write_file(temp_ / "stand-in.sh", script + "\n");
        std::vector<std::string> argv = {launcher_.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    // Runs the launcher without a desktop (no notification) to its end.
    ProcessResult run(std::vector<std::string> argv,
                      std::vector<std::pair<std::string, std::string>> env = {}) const {
        platform::ProcessOptions options;
        options.argv = std::move(argv);
        options.extra_env = std::move(env);
        for (const char* desktop : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            // Without this, a desktop session in which the tests run could show through to the
            // launcher. Values from the test win: with DISPLAY=:0 given, just WAYLAND_DISPLAY is
            // added as empty.
            if (!is_set_in(options.extra_env, desktop)) options.extra_env.emplace_back(desktop, "");
        }
        options.extra_env.emplace_back("RECORD_DIR", (temp_ / "record").string());
        options.extra_env.emplace_back("STAND_IN_SCRIPT", (temp_ / "stand-in.sh").string());
        // Bounds each run, so a launcher that never ends fails its test instead of blocking the
        // whole program.
        options.timeout = 60s;
        return platform::run_process(options);
    }

  private:
    // Has to be declared before inst_, whose initializer uses it; members are initialized in the
    // order of declaration.
    TempFolder temp_;
    fs::path inst_;
    fs::path launcher_;
};

// Waits (bounded) for something another process brings about.
bool eventually(const std::function<bool()>& condition) {
    // 3000 rounds of 10 ms give about 30 seconds, plus the time the condition itself takes. The
    // check after the loop covers the last sleep.
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A stand-in that a faulty launcher left running (still running its script).
void kill_if_still_running(pid_t pid) {
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (pid > 0 && cmdline.find("STAND_IN_SCRIPT") != std::string::npos) ::kill(pid, SIGKILL);
}

TEST(Launcher, ReturnsTheSupervisorsExitStatus) {
    Installation installation;
    installation.supervisor_is_the_stand_in();
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& [script, status] : cases) {
        const ProcessResult result = installation.run(installation.arguments_for(script));
        EXPECT_EQ(result.exit_code, status) << script;
        // A supervisor that started and then ended badly is not a failed start, so the launcher
        // must stay silent even for a nonzero status.
        EXPECT_EQ(result.err, "") << script;
    }
}

TEST(Launcher, StartsTheSupervisorWithItsArgumentsEnvironmentAndFolder) {
    Installation installation;
    installation.supervisor_is_the_stand_in();
    // printf repeats its format for each argument, so every word gets a line of its own and the
    // empty one leaves an empty line. The repeated --host and the value with a space show that
    // nothing is merged or split.
    const std::vector<std::string> argv = installation.arguments_for(
        "printf '%s\\n' \"$0\" \"$@\" > \"$RECORD_DIR/argv\"\n"
        "printf '%s' \"$PATH\" > \"$RECORD_DIR/path\"\n"
        "printf '%s' \"$BRIMLOW_DATA_DIR\" > \"$RECORD_DIR/data\"\n"
        "printf '%s' \"$BRIMLOW_KEPT\" > \"$RECORD_DIR/kept\"\n"
        "pwd -P > \"$RECORD_DIR/cwd\"",
        {"--port", "8777", "--host", "zwei Wörter", "--host", "", "--no-browser"});
    const ProcessResult result = installation.run(argv, {{"BRIMLOW_DATA_DIR", "/elsewhere"},
                                                         {"PATH", "/usr/bin:/bin"},
                                                         {"BRIMLOW_KEPT", "as it was"}});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::string words;
    // The first word is the launcher's own path, so the supervisor must receive the launcher's
    // argv[0] and not the path of brimlow-core.
    for (const auto& word : argv) words += word + '\n';
    EXPECT_EQ(read_file(installation.record("argv")), words);
    const fs::path inst = installation.inst();
    // Guards the set-up: if the folder became shorter, the test would no longer cover long paths.
    EXPECT_GT(inst.string().size(), 260u);
    EXPECT_EQ(read_file(installation.record("path")), (inst / "app").string() + ":/usr/bin:/bin");
    EXPECT_EQ(read_file(installation.record("data")), (inst / "data").string());
    EXPECT_EQ(read_file(installation.record("kept")), "as it was");
    // pwd -P prints the path with symbolic links resolved, hence the canonical form here, in case
    // the temporary folder lies behind a link.
    EXPECT_EQ(read_file(installation.record("cwd")), fs::canonical(inst).string() + "\n");
}

TEST(Launcher, HelpAndUnreadableOptionsAnswerWithoutStartingTheSupervisor) {
    for (const auto& c : test_support::start_option_cases()) {
        // A new installation for each case, so a "started" file can't be left over from the case
        // before.
        Installation installation;
        installation.supervisor_is_the_stand_in();
        const ProcessResult result = installation.run(
            installation.arguments_for("echo started > \"$RECORD_DIR/started\"", c.args));
        test_support::expect_start_option_answer("brimlow", c, result.exit_code, result.out,
                                                 result.err);
        EXPECT_FALSE(fs::exists(installation.record("started"))) << testing::PrintToString(c.args);
    }
}

TEST(Launcher, PassesStopSignalsOnAndWaitsForTheSupervisor) {
    const std::pair<int, std::string> cases[] = {
        {SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
    for (const auto& [signal_number, name] : cases) {
        Installation installation;
        installation.supervisor_is_the_stand_in();
        // The stand-in notes the signal, takes its time, and ends with 5.
        const std::string script = "trap 'echo " + name +
                                   " > \"$RECORD_DIR/got\"; sleep 0.2; exit 5' " + name +
                                   "\n"
                                   "echo $$ $PPID > \"$RECORD_DIR/pids.tmp\"\n"
                                   "mv \"$RECORD_DIR/pids.tmp\" \"$RECORD_DIR/pids\"\n"
                                   "while :; do sleep 0.01; done";
        std::optional<ProcessResult> result;
        // run() blocks until the launcher has ended, so it needs a thread of its own while the
        // test sends the signal. The result is read after the join, which makes the access to it
        // safe without a lock.
        std::thread launcher(
            [&] { result = installation.run(installation.arguments_for(script)); });
        // The script sets its trap before it writes the process numbers, so once "pids" exists the
        // signal can't arrive too early. The file is renamed into place, and so is never seen half
        // written.
        const bool started = eventually([&] { return fs::exists(installation.record("pids")); });
        pid_t stand_in = 0;
        pid_t launcher_pid = 0;
        std::istringstream(read_file(installation.record("pids"))) >> stand_in >> launcher_pid;
        if (started) {
            // The supervisor leads a process group of its own.
            EXPECT_EQ(::getpgid(stand_in), stand_in) << name;
            // The signal goes to the launcher's process alone, so the file "got" can come about
            // only if the launcher passes it on.
            EXPECT_NE(::getpgid(launcher_pid), stand_in) << name;
            ::kill(launcher_pid, signal_number);
        }
        // The join and the clean-up come before the ASSERT checks, which return from the test at
        // once: destroying a thread that is still joinable would terminate the program.
        launcher.join();
        kill_if_still_running(stand_in);
        ASSERT_TRUE(started) << name;
        ASSERT_TRUE(result.has_value()) << name;
        // The trap sleeps for 0.2 seconds before it exits with 5, so a launcher that ended on the
        // signal itself, without waiting, would return something else.
        EXPECT_EQ(result->exit_code, 5) << name << result->err;
        EXPECT_EQ(read_file(installation.record("got")), name + "\n");
    }
}

TEST(Launcher, FailedStartShowsTheFourLinesAndReturnsOne) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& inst)> prepare;
    };
    // The second case has nothing to prepare, because the installation is created without a
    // brimlow-core.
    const Case cases[] = {
        {"no app folder", [](const fs::path& inst) { fs::remove_all(inst / "app"); }},
        {"no brimlow-core", [](const fs::path&) {}},
        {"brimlow-core not executable",
         [](const fs::path& inst) { write_file(inst / "app" / "brimlow-core", "#!/bin/sh\n"); }},
        {"brimlow-core a folder",
         [](const fs::path& inst) { fs::create_directories(inst / "app" / "brimlow-core"); }},
    };
    for (const auto& c : cases) {
        Installation installation;
        c.prepare(installation.inst());
        const ProcessResult result = installation.run({installation.launcher().string()});
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_EQ(result.err, kFailureLines) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        // A failed start must not leave a data folder behind.
        EXPECT_FALSE(fs::exists(installation.inst() / "data")) << c.name;
    }
}

TEST(Launcher, FailedStartIsAlsoANotificationOnADesktopWithNotifySend) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> desktop;
        bool absolute_path_entry;
        bool notified;
    };
    // Either display variable is enough for a notification. The last case has a desktop but names
    // the script's folder by a relative entry, which the search has to skip.
    const Case cases[] = {
        {"X11", {{"DISPLAY", ":0"}}, true, true},
        {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, true, true},
        {"no desktop", {}, true, false},
        {"only a relative PATH entry", {{"DISPLAY", ":0"}}, false, false},
    };
    for (const auto& c : cases) {
        Installation installation;
        const fs::path bin = installation.beside("bin");
        // Records one argument per line. The file "notified" is written by this script alone, so
        // its absence shows that the script wasn't run.
        write_script(bin / "notify-send", "printf '%s\\n' \"$@\" > \"$RECORD_DIR/notified\"");
        auto env = c.desktop;
        env.emplace_back("PATH",
                         c.absolute_path_entry ? bin.string() + ":/usr/bin:/bin" : "bin:/usr/bin");
        const ProcessResult result =
            installation.run({installation.launcher().string()}, std::move(env));
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_EQ(result.err, kFailureLines) << c.name;
        if (c.notified) {
            // The file is read as soon as the launcher has ended, so the launcher must not return
            // before notify-send has done its work.
            EXPECT_EQ(read_file(installation.record("notified")),
                      "--app-name=Brimlow\n--urgency=critical\n--icon=dialog-error\nBrimlow\n" +
                          kFailureLines)
                << c.name;
        } else {
            EXPECT_FALSE(fs::exists(installation.record("notified"))) << c.name;
        }
    }
}

TEST(Launcher, ANotificationThatHangsIsGivenUp) {
    Installation installation;
    const fs::path bin = installation.beside("bin");
    // exec turns the shell into the sleep, so there is a single process to give up on. Its 600
    // seconds far exceed the 60 second limit of run(): a launcher that waited for it would not
    // return 1 in time.
    write_script(bin / "notify-send", "exec sleep 600");
    const ProcessResult result = installation.run(
        {installation.launcher().string()}, {{"DISPLAY", ":0"}, {"PATH", bin.string() + ":/bin"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, kFailureLines);
}

}  // namespace
