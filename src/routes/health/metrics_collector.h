// Live CPU load of the machine and resident memory of this process, sampled
// by the background thread "metrics-collector" so that the debug metrics
// route answers at once from the last sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace routes::health {

// The last sample: cpu in percent with one decimal (none before the first
// sample), rss in bytes (0 when no reading gave a value).
struct MetricsSample {
    std::optional<double> cpu;
    std::int64_t rss = 0;
};

MetricsSample _metrics_cache();
// Back to the state at load: no cpu, rss 0, no previous CPU counters (tests).
void _reset_metrics_cache();

// (idle, total) clock ticks from the first line of /proc/stat ("cpu ...").
std::optional<std::pair<std::uint64_t, std::uint64_t>> _parse_cpu_line(std::string_view line);
// The busy share since the previous counters, rounded to one decimal; 0.0 for
// the first counters and when the total did not advance. Always replaces the
// stored counters.
double _cpu_share(std::uint64_t idle, std::uint64_t total);
// One CPU reading from /proc/stat; none when it cannot be read.
std::optional<double> _read_cpu();
// The resident memory of this process in bytes from /proc/self/status
// ("VmRSS:"), 0 when it cannot be read.
std::int64_t _read_rss();

// The priming reading that stores the first CPU counters.
void _prime_metrics();
// One pass of the collector: stores a new cpu and rss in the cache.
void _collect_metrics();

// Starts the "metrics-collector" thread once per process; it primes, waits
// 1 s, then samples every 2 s while the debug flag is set, else every 10 s.
void start_metrics_collector();

}  // namespace routes::health
