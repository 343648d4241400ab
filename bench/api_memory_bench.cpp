// The resident memory of brimlow-api under page loads, a whole-program run:
// the built brimlow-api started as the supervisor starts it, on a fresh data
// directory with one file row; page loads of the web page (the page, the
// language list and a language file, the settings, the health answer, one
// file's details), eight at a time over loopback HTTP. Prints the resident
// memory (/proc/<pid>/statm) at "ready" and after each round, and p50/p99
// per request over all rounds. Goal: 300 page loads from the start add no
// more than a few MB, and later rounds nothing.
//
//   build/release/bench/api_memory_bench [--loads=300] [--rounds=3] [--parallel=8]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/child_run.h"
#include "e2e/page_loads.h"
#include "support/free_port.h"
#include "support/temp_folder.h"

namespace {

struct Settings {
    int loads = 300;
    int rounds = 3;
    int parallel = 8;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        if (std::sscanf(argv[i], "--loads=%d", &s.loads) == 1) continue;
        if (std::sscanf(argv[i], "--rounds=%d", &s.rounds) == 1) continue;
        if (std::sscanf(argv[i], "--parallel=%d", &s.parallel) == 1) continue;
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        std::exit(2);
    }
    return s;
}

double percentile(std::vector<double> ms, int percent) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * static_cast<std::size_t>(percent) / 100)];
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    test_support::TempFolder folder;
    const std::filesystem::path data = folder.path() / "data";
    const int port = test_support::free_port();
    e2e::ChildRun api({.argv = {(e2e::app_dir() / "brimlow-api").string(), "--port",
                                std::to_string(port), "--no-browser"},
                       .env = {{"BRIMLOW_DATA_DIR", data.string()}, {"BRIMLOW_IPC_CHILD", "1"}}});
    if (!api.wait_for_event("ready")) {
        std::fprintf(stderr, "brimlow-api did not start:\n%s", api.error_text().c_str());
        return 1;
    }
    const std::vector<std::string> paths = e2e::page_load_paths(e2e::insert_file_row(data));
    const std::size_t started = e2e::resident_bytes(api.pid());
    std::printf("resident at ready: %.1f MiB\n", mib(started));
    e2e::PageLoadRun all;
    for (int round = 1; round <= settings.rounds; ++round) {
        const e2e::PageLoadRun run =
            e2e::load_pages(port, paths, settings.loads, settings.parallel);
        all.failed += run.failed;
        for (const auto& [path, ms] : run.milliseconds) {
            all.milliseconds[path].insert(all.milliseconds[path].end(), ms.begin(), ms.end());
        }
        const std::size_t now = e2e::resident_bytes(api.pid());
        std::printf("resident after %d x %d page loads (%d at a time): %.1f MiB (%+.1f MiB)\n",
                    round, settings.loads, settings.parallel, mib(now), mib(now) - mib(started));
    }
    std::printf("%-28s %10s %10s\n", "request", "p50", "p99");
    for (const std::string& path : paths) {
        const auto& ms = all.milliseconds[path];
        std::printf("%-28s %8.2fms %8.2fms\n", path.c_str(), percentile(ms, 50),
                    percentile(ms, 99));
    }
    std::printf("%zu requests not answered 200\n", all.failed);
    api.close_input();
    api.wait_exit();
    return all.failed == 0 ? 0 : 1;
}
