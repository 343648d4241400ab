// Relay through the supervisor with stand-in children: a scanner that writes
// 100,000 "log" events as fast as it can to an API that reads them (events
// per second end to end, the supervisor's processor time per event), and the
// delay of the scanner's events while the watcher has stopped reading.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "supervisor/supervisor.h"
#include "support/temp_folder.h"

namespace {

// The same number goes into the scanner's flood and the api's await, so the api sends "done" only
// after it has counted that many log events. With two different numbers the run would measure
// something else or not end.
constexpr int kEvents = 100000;

// Holds the folder the children are started from. In both benchmarks it is declared before the
// Supervisor, so it is destroyed after it and the folder outlasts the relay.
class StandIns {
  public:
    StandIns() {
        for (const char* name : {"api", "scanner", "watcher"}) {
            // All three names lead to the same executable, so the children differ only in the name
            // they are started under and in their script.
            std::filesystem::create_symlink(BRIMLOW_FAKE_CHILD,
                                            dir_ / ("brimlow-" + std::string(name)));
        }
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Call this before the relay starts. The name "api" gives the file api.script.1.
    void script(const std::string& name, const std::string& steps) const {
        test_support::write_file(dir_ / (name + ".script.1"), steps);
    }
    std::string file(const std::string& name) const { return test_support::read_file(dir_ / name); }
    // Reads the whole file again every 200 microseconds and returns only once the text is in it.
    // The polling runs in this process, on the calling thread.
    void wait_for(const std::string& name, const std::string& part) const {
        while (file(name).find(part) == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

  private:
    test_support::TempFolder dir_;
};

double process_cpu_seconds() {
    // RUSAGE_SELF adds up all threads of this process and leaves out the children, so the
    // scanner's writing and the api's reading do not count as supervisor time.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

supervisor::SupervisorOptions options(const StandIns& children) {
    supervisor::SupervisorOptions options;
    options.child_dir = children.dir();
    options.child_options.second = std::chrono::milliseconds(20);
    return options;
}

void BM_RelayLogEvents(benchmark::State& state) {
    for (auto _ : state) {
        StandIns children;
        // The two scripts hand over to each other: the api waits for three service_status events
        // and sends "go", the scanner waits for "go" and floods, and the api answers the last log
        // event with "done".
        children.script("api",
                        "quiet\nready\nawait evt=service_status 3\n"
                        "{\"evt\": \"scan_request\", \"folder\": \"go\"}\n"
                        "await evt=log " +
                            std::to_string(kEvents) +
                            "\n"
                            "{\"evt\": \"scan_request\", \"folder\": \"done\"}\n");
        children.script("scanner",
                        "ready\nawait folder=go\nflood " + std::to_string(kEvents) + "\n");
        supervisor::Supervisor relay(options(children));
        relay.start();
        // The clock starts only when "go" has reached the scanner, which keeps the start of the
        // children out of the figure. "done" travels back to the same file, so the measured span
        // ends after the api has counted every event.
        children.wait_for("scanner.received", "\"go\"");
        auto start = std::chrono::steady_clock::now();
        double cpu_start = process_cpu_seconds();
        children.wait_for("scanner.received", "\"done\"");
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = process_cpu_seconds() - cpu_start;
        state.SetIterationTime(seconds);
        // Each iteration overwrites the counters, so they show the last one. 100,000 events in 0.5
        // s give 200,000 per second, and 0.2 s of processor time gives 2 us per event.
        state.counters["events_per_s"] = kEvents / seconds;
        state.counters["supervisor_cpu_us_per_event"] = cpu / kEvents * 1e6;
        relay.stop_all();
    }
}
BENCHMARK(BM_RelayLogEvents)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DelayWhileAnotherChildStalls(benchmark::State& state) {
    const int kProbes = 20;
    for (auto _ : state) {
        StandIns children;
        std::string api = "ready\nawait evt=service_status 3\n";
        std::string big_path(4000, 'p');
        for (int i = 0; i < 100; ++i) {
            // A hundred messages of a little over 4,000 bytes make about 400 kB for a watcher
            // whose script stalls. They stand before "go" in the script, so this backlog is sent
            // before the scanner begins its probes.
            api += "{\"evt\": \"watcher_lock_paths\", \"paths\": [\"/" + big_path + "\"]}\n";
        }
        api += "{\"evt\": \"scan_request\", \"folder\": \"go\"}\n";
        children.script("api", api);
        children.script("watcher", "ready\nstall\n");
        std::string scanner = "ready\nawait folder=go\n";
        for (int i = 0; i < kProbes; ++i) {
            scanner +=
                "{\"evt\": \"log\", \"channel\": \"scanner\", \"level\": \"info\", "
                "\"msg\": \"probe\", \"sent_ns\": $NOW}\nsleep 5\n";
        }
        children.script("scanner", scanner);
        supervisor::Supervisor relay(options(children));
        relay.start();
        // Counts newlines rather than numbers, so a last line that is still being written is not
        // taken for a finished probe.
        auto probes = [&] {
            std::string text = children.file("api.latency");
            return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        };
        while (probes() < kProbes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double worst_ns = 0;
        std::istringstream lines(children.file("api.latency"));
        for (double ns; lines >> ns;) worst_ns = std::max(worst_ns, ns);
        // The reported time is the longest delay of a single probe, not the length of the loop:
        // 2,500,000 ns appear as 2.5 ms.
        state.SetIterationTime(worst_ns / 1e9);
        state.counters["worst_delay_ms"] = worst_ns / 1e6;
        relay.stop_all();
    }
}
BENCHMARK(BM_DelayWhileAnotherChildStalls)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
