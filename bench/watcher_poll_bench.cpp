// One poll of the watcher's library poller over an unchanged library (by
// default 100,000 model files in 1,000 folders), against the bare walk
// `find <folder> -type f -printf '%s %T@\n' >/dev/null` of the same tree in
// the same run. Reports the fastest poll, the fastest find run, their ratio
// (goal: at most 1.5) and the poller's processor share at the default
// interval of 60 seconds.
//
//   watcher_poll_bench [--files=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"
#include "files_flag_main.h"
#include "scanner/watcher/library_poller.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using scanner::watcher::process::LibraryPoller;

// main may change this from the command line. It is read when the library is built and again to
// check the poller's count, so it must be final before the first call of library().
int g_file_count = 100'000;
constexpr int kFilesPerFolder = 100;
constexpr double kDefaultInterval = 60.0;

// Infinity means "not measured yet": any first value is smaller, and main prints the comparison
// only when both sides have a finite one.
double g_fastest_poll = std::numeric_limits<double>::infinity();
double g_fastest_poll_cpu = std::numeric_limits<double>::infinity();
double g_fastest_find = std::numeric_limits<double>::infinity();

// The clock covers all threads of this process but no child processes.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The library: folders of 100 model files, ten folders to a parent.
struct Library {
    // Must stay the first member: root and data are built from it, and members are initialised in
    // the order of their declaration.
    test_support::TempFolder temp;
    fs::path root = temp / "Bibliothek";
    fs::path data = temp / "data";

    Library() {
        // Rounds up, so that a remainder gets its own folder: 250 files give (250 + 99) / 100 = 3
        // folders, the last with 50 files.
        const int folders = (g_file_count + kFilesPerFolder - 1) / kFilesPerFolder;
        const char* kExtensions[] = {".stl", ".3mf", ".obj", ".step"};
        int written = 0;
        for (int f = 0; f < folders; ++f) {
            // Folders are numbered across the whole library, so folder 25 is "Gruppe 2/Modelle
            // 25".
            const fs::path folder =
                root / ("Gruppe " + std::to_string(f / 10)) / ("Modelle " + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder && written < g_file_count; ++i, ++written) {
                // The files have only the endings of models; their content is 84 to 183 times the
                // letter x, depending on their place in the folder. The stream is a temporary, so
                // each file is closed before the next one is opened.
                std::ofstream(folder / ("teil_" + std::to_string(i) + kExtensions[i % 4]))
                    << std::string(static_cast<std::size_t>(84 + i), 'x');
            }
        }
        ::setenv("BRIMLOW_DATA_DIR", data.c_str(), 1);
        std::fprintf(stderr, "library: %d files in %d folders below %s\n", written, folders,
                     root.c_str());
    }
};

// Built on the first call and not at program start, because the number of files is known only
// after main has read the flags.
Library& library() {
    static Library instance;
    return instance;
}

// The order matters: the first call of library() sets BRIMLOW_DATA_DIR, then the paths are set up,
// and only then is the configuration naming the library saved.
void configure_library() {
    fs::create_directories(library().temp / "app");
    core::config::init_paths(library().temp / "app");
    core::config::save_config(Json{{"library_folders", {{{"path", library().root.string()}}}}});
}

void BM_PollOfAnUnchangedLibrary(benchmark::State& state) {
    configure_library();
    // The poller gets the address of this table, so the table is declared first and destroyed
    // last.
    scanner::watcher::PathLockTable locks(30.0);
    // The channel is a stub: it drops events and log lines and always reports a connection, so no
    // receiver's work enters the time.
    LibraryPoller poller({.db_path = core::config::DB_PATH().string(),
                          .thumb_dir = core::config::THUMB_DIR().string(),
                          .locks = &locks,
                          .channel = {.send = [](const Json&) {},
                                      .log = [](std::string_view) {},
                                      .connected = [] { return true; }},
                          .judge_vanished = {},
                          .snap = {}});
    poller.start();
    // Without this check a poller that knows only part of the files would be compared with a find
    // over all of them.
    if (poller.known().size() != static_cast<std::size_t>(g_file_count)) {
        state.SkipWithError("the start did not see every file");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        poller.poll();
        const double cpu = process_cpu_seconds() - cpu_start;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        // The minimum is the run least disturbed by other load. Wall and processor time are kept
        // separately and may come from different polls.
        g_fastest_poll = std::min(g_fastest_poll, wall);
        g_fastest_poll_cpu = std::min(g_fastest_poll_cpu, cpu);
    }
    state.counters["files"] = static_cast<double>(poller.known().size());
}
BENCHMARK(BM_PollOfAnUnchangedLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// find with its output on /dev/null, started without a shell.
double run_find() {
    // Made before the fork, so that the child only has to open, redirect and exec.
    const std::string folder = library().root.string();
    // The time includes starting the process and waiting for its end, not the walk alone.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Runs in the child only. The size and time in the format make find query each file
        // instead of just listing names. If find cannot be started, the child ends with 127.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execlp("find", "find", folder.c_str(), "-type", "f", "-printf", "%s %T@\n",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A negative value marks failure, as no real duration is below zero. A missing find arrives
    // here as exit code 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FindWalkOfTheSameTree(benchmark::State& state) {
    // Makes sure the tree exists before the clock runs, also when a filter selects this benchmark
    // alone.
    library();
    for (auto _ : state) {
        const double wall = run_find();
        if (wall < 0) {
            state.SkipWithError("find failed");
            return;
        }
        state.SetIterationTime(wall);
        g_fastest_find = std::min(g_fastest_find, wall);
    }
}
BENCHMARK(BM_FindWalkOfTheSameTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    const int status = bench::run_with_files_flag(argc, argv, g_file_count);
    if (status != 0) return status;
    // False when a filter left out one of the two benchmarks or one was skipped, as its minimum is
    // then still infinite.
    if (g_fastest_poll < std::numeric_limits<double>::infinity() &&
        g_fastest_find < std::numeric_limits<double>::infinity()) {
        // The ratio compares wall times: 90 ms against 60 ms gives 1.50, just within the goal.
        std::printf(
            "fastest poll %.1f ms (%.1f ms processor), fastest find %.1f ms: ratio %.2f "
            "(goal at most 1.5)\n",
            g_fastest_poll * 1e3, g_fastest_poll_cpu * 1e3, g_fastest_find * 1e3,
            g_fastest_poll / g_fastest_find);
        // Uses processor time, not wall time: 0.12 s for each poll every 60 s is a share of 0.200
        // %.
        std::printf("processor share of the poller at the default interval of %.0f s: %.3f %%\n",
                    kDefaultInterval, 100.0 * g_fastest_poll_cpu / kDefaultInterval);
    }
    return 0;
}
