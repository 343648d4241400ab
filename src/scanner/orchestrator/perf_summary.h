// Per-file timings of the folder being scanned (_perf_stats under _perf_lock)
// and the performance summary that a folder scan builds from them, stores in
// the scan state and prints as its closing performance block.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace scanner::orchestrator {

using Json = nlohmann::ordered_json;

// One file whose result a folder scan took (timing_entry).
struct TimingEntry {
    std::string file_name;
    std::int64_t file_size = 0;  // bytes
    double t_total = 0;          // seconds
    double t_parse = 0;
    double t_thumb = 0;
    std::int64_t triangle_count = 0;
    bool is_3mf = false;  // the non-STL flag
};

struct PerfStats {
    std::vector<TimingEntry> timings;
    double t_hash_total = 0.0;
};

// _perf_stats, each call one holding of _perf_lock.
void reset_perf_stats();
void record_timing(TimingEntry entry, double t_hash);
PerfStats perf_stats_copy();

// _build_perf_summary: null for an empty list, else the record with
// total_processed, stl_count, tmf_count, avg_time, p95_time, max_time,
// min_time, avg_parse, avg_thumb, total_parse, total_thumb, size_buckets and
// top5_slowest. Never changes timings.
std::optional<Json> _build_perf_summary(const std::vector<TimingEntry>& timings);

// The lines of the performance block, from its opening to its closing line.
std::vector<std::string> performance_block(const Json& summary,
                                           std::optional<double> discovery_duration,
                                           double processing_duration, double hash_total);

}  // namespace scanner::orchestrator
