// Whole trirender runs (`trirender in.stl out.png --info`) on generated binary
// STLs of noisy spheres, 100,000 and 2,000,000 triangles: wall time per run,
// the program's own breakdown (parse, decimate = measurement + orientation +
// decimation, render, write) and the peak memory against the file size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "noisy_sphere.h"

// Handed to posix_spawn so that trirender runs with the same environment as the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Created on the first call, with the process id in its name. It holds the inputs, the picture and
// the stderr text, and main removes it as a whole.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path path =
            fs::temp_directory_path() / ("brimlow_trirender_bench_" + std::to_string(getpid()));
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

// The generated input for a triangle count, written once per process.
std::string sphere_stl(int32_t triangles) {
    // The benchmark function can be entered several times for one argument while the library looks
    // for an iteration count; the existing file is then used again. The folder belongs to this
    // process, so the file does too.
    fs::path path = work_dir() / ("sphere_" + std::to_string(triangles) + ".stl");
    if (!fs::exists(path)) {
        renderers::Model model = bench::noisy_sphere(triangles, 0.02f, 20.0f);
        bench::write_binary_stl(model, path.string());
    }
    return path.string();
}

struct Run {
    std::string summary;  // the "OK ..." line
    double peak_mb = 0;
    bool ok = false;
};

// Starts the program without a shell, waits for it and reads the first line of its stderr. ok
// stays false when the start fails, a signal ends the program or its exit code is not 0.
Run run_trirender(const std::string& input, const std::string& output) {
    std::string program = std::string(BRIMLOW_APP_DIR) + "/trirender";
    std::string err_path = (work_dir() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words = {program, input, output, "--info"};
    // The pointers lead into the strings of `words`, which must not change or go away before the
    // spawn. The closing nullptr marks the end of the list.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child;
    Run run;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of just this child. RUSAGE_CHILDREN would keep the highest peak of
        // all children so far, and an earlier large run would cover a later small one.
        wait4(child, &status, 0, &usage);
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Linux gives ru_maxrss in KiB: 204,800 becomes 200.
        run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream err(err_path);
    std::getline(err, run.summary);
    return run;
}

// "parse=1.2ms decimate=..." -> {"parse": 1.2, ...}
std::map<std::string, double> stage_times(const std::string& summary) {
    std::map<std::string, double> times;
    std::istringstream words(summary);
    for (std::string word; words >> word;) {
        // Takes only words with at least one character between "=" and "ms". In "parse=1.2ms" the
        // "=" is at 5 and the length 11 exceeds 8; stod reads 1.2 and stops at the "m". Other
        // words of the line are passed over.
        std::size_t equals = word.find('=');
        if (equals != std::string::npos && word.size() > equals + 3 &&
            word.substr(word.size() - 2) == "ms") {
            times[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
        }
    }
    return times;
}

void BM_TrirenderRun(benchmark::State& state) {
    int32_t triangles = static_cast<int32_t>(state.range(0));
    std::string input = sphere_stl(triangles);
    std::string output = (work_dir() / "out.png").string();
    std::map<std::string, double> sums;
    double peak_mb = 0;
    for (auto _ : state) {
        Run run = run_trirender(input, output);
        if (!run.ok) {
            state.SkipWithError(("trirender failed: " + run.summary).c_str());
            return;
        }
        for (const auto& [stage, ms] : stage_times(run.summary)) {
            sums[stage] += ms;
        }
        // The peak is the highest of all runs, while the stage times are summed here and divided
        // by the number of runs below.
        peak_mb = std::max(peak_mb, run.peak_mb);
    }
    for (const auto& [stage, ms] : sums) {
        state.counters[stage + "_ms"] = ms / static_cast<double>(state.iterations());
    }
    double file_mb = static_cast<double>(fs::file_size(input)) / (1024.0 * 1024.0);
    state.counters["peak_MB"] = peak_mb;
    state.counters["file_MB"] = file_mb;
    state.counters["peak_per_file"] = peak_mb / file_mb;
}
BENCHMARK(BM_TrirenderRun)
    ->Arg(100'000)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the work folder can be removed after the last
// benchmark. The error_code form keeps a failed removal from throwing.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return 0;
}
