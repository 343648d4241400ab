/*
 * Samples CPU load and resident memory on a background thread and hands out copies of the last
 * result. CPU load is a difference between two readings of /proc/stat, so the previous counters
 * are kept beside the cache and a priming reading comes before the first sample. One mutex covers
 * both, held for the short updates and not while /proc is read.
 */
#include "routes/health/metrics_collector.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/ipc/child_log.h"
#include "util/number_format.h"

namespace routes::health {

namespace {

// Guards the cache and the previous counters: one writer (the collector),
// readers on the worker threads.
std::mutex metrics_lock;
MetricsSample metrics_cache;
std::optional<std::pair<std::uint64_t, std::uint64_t>> prev_cpu_times;

// The whole word must be a number that fits: "12x", "-1" and an overflowing value give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

MetricsSample _metrics_cache() {
    std::lock_guard guard(metrics_lock);
    return metrics_cache;
}

void _reset_metrics_cache() {
    std::lock_guard guard(metrics_lock);
    metrics_cache = MetricsSample{};
    prev_cpu_times.reset();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> _parse_cpu_line(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::string label;
    // The label must match exactly, so the line of a single core such as "cpu0" is refused.
    if (!(words >> label) || label != "cpu") return std::nullopt;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> idle;
    std::string word;
    // Fields count from 1 after the label; the fourth is the idle time, and the total includes it.
    // "cpu 10 0 5 85" gives (85, 100).
    for (int field = 1; words >> word; ++field) {
        const auto value = parse_unsigned(word);
        if (!value) return std::nullopt;
        total += *value;
        if (field == 4) idle = *value;
    }
    if (!idle) return std::nullopt;
    return std::make_pair(*idle, total);
}

double _cpu_share(std::uint64_t idle, std::uint64_t total) {
    std::lock_guard guard(metrics_lock);
    const auto previous = prev_cpu_times;
    prev_cpu_times = std::make_pair(idle, total);
    // Also keeps the division below from a zero divisor and the unsigned difference from wrapping.
    if (!previous || total <= previous->second) return 0.0;
    // A counter that went back would wrap as unsigned: take the signed difference.
    const double d_idle = static_cast<double>(static_cast<std::int64_t>(idle - previous->first));
    const double d_total = static_cast<double>(total - previous->second);
    // Idle going from 800 to 950 while the total goes from 1000 to 1200 gives 1 - 150/200, so
    // 25.0.
    return util::python_round((1.0 - d_idle / d_total) * 100.0, 1);
}

std::optional<double> _read_cpu() {
    std::ifstream stat("/proc/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto times = _parse_cpu_line(line);
    if (!times) return std::nullopt;
    return _cpu_share(times->first, times->second);
}

std::int64_t _read_rss() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmRSS:")) continue;
        // Skips the six characters of the label; the number is in KiB, so 2048 becomes 2097152
        // bytes.
        std::istringstream words(line.substr(6));
        std::int64_t kib = 0;
        if (!(words >> kib)) return 0;
        return kib * 1024;
    }
    return 0;
}

void _prime_metrics() { _read_cpu(); }

void _collect_metrics() {
    // Must run outside the lock: it takes metrics_lock itself in _cpu_share, and a std::mutex
    // cannot be locked twice by one thread. A failed reading replaces the old value with none.
    const std::optional<double> cpu = _read_cpu();
    {
        std::lock_guard guard(metrics_lock);
        metrics_cache.cpu = cpu;
    }
    const std::int64_t rss = _read_rss();
    std::lock_guard guard(metrics_lock);
    metrics_cache.rss = rss;
}

void start_metrics_collector() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            core::ipc::name_this_thread("metrics-collector");
            _prime_metrics();
            // Gives the counters time to advance, so that the first sample has a span to measure.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (;;) {
                _collect_metrics();
                // Asked after each sample, so a changed flag sets the next pause but does not
                // shorten a running one.
                const bool debug = core::config::debug_enabled();
                std::this_thread::sleep_for(std::chrono::seconds(debug ? 2 : 10));
            }
        }).detach();
    });
}

}  // namespace routes::health
