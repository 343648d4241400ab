// One short program run through run_process from a busy caller: threads
// writing 64 MiB each all the while, as the scanner's workers do. With the
// renderers' memory limit (the child set up by clone, sharing the caller's
// memory until exec) against without (posix_spawn): the two should cost the
// same. A start by fork, as before, made every page the caller wrote next a
// page fault and cost about six times as much here.
//
//   taskset -c 2-7 build/release/bench/process_start_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

constexpr int kBusyThreads = 3;
constexpr std::size_t kBusyBytes = 64u << 20;

// Threads writing one byte of every page of their buffer, over and over.
class BusyWriters {
  public:
    BusyWriters() {
        for (int t = 0; t < kBusyThreads; ++t) {
            threads_.emplace_back([this] {
                std::vector<char> buffer(kBusyBytes);
                for (std::size_t i = 0; !stop_; i = (i + 4096) % buffer.size()) buffer[i] = 1;
            });
        }
    }
    ~BusyWriters() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyWriters(const BusyWriters&) = delete;
    BusyWriters& operator=(const BusyWriters&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_StartFromABusyCaller(benchmark::State& state) {
    const bool limited = state.range(0) != 0;
    state.SetLabel(limited ? "memory limit (clone)" : "no limit (posix_spawn)");
    BusyWriters busy;
    platform::ProcessOptions options;
    options.argv = {"/bin/true"};
    if (limited) options.limits = {{RLIMIT_AS, 4096ull << 20}};
    for (auto _ : state) benchmark::DoNotOptimize(platform::run_process(options).exit_code);
}

}  // namespace

BENCHMARK(BM_StartFromABusyCaller)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
