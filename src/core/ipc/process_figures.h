// Process figures: resident memory and processor use of this process, as
// every child reports them to the supervisor every few seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/ipc/line_format.h"
#include "core/ipc/parent_connection.h"

namespace core::ipc {

struct ProcessFigures {
    double ram_mb = 0.0;   // resident set in MiB
    double cpu_pct = 0.0;  // processor time since the previous reading, % of one processor
};

// utime + stime in clock ticks from the text of /proc/<pid>/stat, read after
// the last ')' so that a program name with blanks or parentheses cannot shift
// the fields. Nothing when the text is cut short or not numeric.
std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat_text);
// The resident pages (second field) of /proc/<pid>/statm.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm_text);

// The processor share between successive readings of a tick counter.
class CpuMeter {
  public:
    // Percentage of one processor since the previous update; 0.0 on the first
    // update and when the clock did not advance. Always replaces the baseline.
    double update(std::uint64_t total_ticks, double now_seconds, double ticks_per_second);

  private:
    std::optional<std::pair<std::uint64_t, double>> prev_;
};

// One reading of this process, each figure rounded to one decimal; a figure
// that cannot be taken is 0.0.
ProcessFigures get_process_metrics();

// {"evt": "metrics", "ram_mb": ..., "cpu_pct": ...}
Json metrics_event(const ProcessFigures& figures);

// The "metrics-reporter" thread: primes the processor baseline, waits 1 s,
// then sends "metrics" every interval seconds while the endpoint is
// connected. Destroying it ends the thread at once: keep it while the
// process reports.
class MetricsReporter {
  public:
    MetricsReporter(ParentConnection& connection, double interval_seconds);
    ~MetricsReporter();

  private:
    void loop(ParentConnection& connection, double interval_seconds);
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread thread_;
};

[[nodiscard]] std::unique_ptr<MetricsReporter> start_metrics_thread(ParentConnection& connection,
                                                                    double interval_seconds = 2.0);

}  // namespace core::ipc
