/*
 * Keeps a process-wide, mutex-guarded list of per-file timings and turns a copy of such a list
 * first into a JSON summary and then into printable lines. The two steps are tied by the summary's
 * key names and by the element order of its top-five rows, so a change in the builder needs the
 * same change in the printer. The calculations work on lists passed in by the caller and never
 * touch the shared record, so the lock is held just for resetting, appending and copying.
 */
#include "scanner/orchestrator/perf_summary.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "scanner/orchestrator/scan_lines.h"
#include "util/number_format.h"

namespace scanner::orchestrator {

namespace {

// The worker thread may still run while the process exits, so the record is
// made once and never destroyed.
struct PerfRecord {
    // Held for every access to stats, which is reached through the three functions below.
    std::mutex lock;  // _perf_lock
    PerfStats stats;
};

PerfRecord& perf_record() {
    // A local static is initialised once even if two threads arrive together; release() gives up
    // ownership, so no destructor runs at exit.
    static PerfRecord* const record = std::make_unique<PerfRecord>().release();
    return *record;
}

// Upper bounds in bytes, each exclusive: 1, 10 and 50 times 1024 * 1024.
constexpr std::int64_t SIZE_S = 1'048'576;
constexpr std::int64_t SIZE_M = 10'485'760;
constexpr std::int64_t SIZE_L = 52'428'800;

struct SizeClass {
    const char* key;
    const char* label;
};
// The position here is the index that size_class_of returns, and also the order in which the
// classes are printed. Reordering one without the other would mislabel the buckets.
constexpr std::array<SizeClass, 4> kSizeClasses = {{
    {"small", "<1MB"},
    {"medium", "1-10MB"},
    {"large", "10-50MB"},
    {"huge", ">50MB"},
}};

// A size on a bound falls into the higher class: 1,048,575 bytes gives 0, 1,048,576 gives 1, and
// 52,428,800 gives 3.
std::size_t size_class_of(std::int64_t size) {
    if (size < SIZE_S) return 0;
    if (size < SIZE_M) return 1;
    if (size < SIZE_L) return 2;
    return 3;
}

double round_to(double value, int decimals) { return util::python_round(value, decimals); }

Json size_buckets(const std::vector<TimingEntry>& timings) {
    struct Bucket {
        std::int64_t count = 0;
        double sum = 0;
        double max = 0;
    };
    std::array<Bucket, 4> buckets{};
    for (const TimingEntry& entry : timings) {
        Bucket& bucket = buckets[size_class_of(entry.file_size)];
        // The first entry sets the maximum outright, so the initial 0 is never compared with a
        // real time.
        bucket.max = bucket.count == 0 ? entry.t_total : std::max(bucket.max, entry.t_total);
        bucket.sum += entry.t_total;
        ++bucket.count;
    }
    Json out = Json::object();
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const Bucket& bucket = buckets[i];
        // An empty class gets no key, which also keeps the average from dividing by zero. Readers
        // must therefore test for the key first.
        if (bucket.count == 0) continue;
        out[kSizeClasses[i].key] = {
            {"count", bucket.count},
            {"avg_time", round_to(bucket.sum / static_cast<double>(bucket.count), 3)},
            {"max_time", round_to(bucket.max, 3)},
        };
    }
    return out;
}

}  // namespace

void reset_perf_stats() {
    PerfRecord& record = perf_record();
    std::lock_guard lock(record.lock);
    record.stats = PerfStats{};
}

// The hashing time is kept only as a running sum, not per file, so it cannot be recovered from the
// timings list.
void record_timing(TimingEntry entry, double t_hash) {
    PerfRecord& record = perf_record();
    std::lock_guard lock(record.lock);
    record.stats.timings.push_back(std::move(entry));
    record.stats.t_hash_total += t_hash;
}

// Returns a full copy, so the caller can sort and sum without blocking a thread that records.
PerfStats perf_stats_copy() {
    PerfRecord& record = perf_record();
    std::lock_guard lock(record.lock);
    return record.stats;
}

std::optional<Json> _build_perf_summary(const std::vector<TimingEntry>& timings) {
    // Everything below relies on at least one entry: the divisions by n as well as front() and
    // back().
    if (timings.empty()) return std::nullopt;
    const auto n = static_cast<double>(timings.size());

    // Sorting pointers leaves the caller's list in its order and avoids copying the names. They
    // stay valid because timings is not changed here.
    std::vector<const TimingEntry*> slowest_first;
    for (const TimingEntry& entry : timings) slowest_first.push_back(&entry);
    // Stable, so files with equal times keep their recorded order and the top five come out the
    // same for the same input.
    std::stable_sort(
        slowest_first.begin(), slowest_first.end(),
        [](const TimingEntry* a, const TimingEntry* b) { return a->t_total > b->t_total; });

    double sum_total = 0, sum_parse = 0, sum_thumb = 0;
    std::int64_t non_stl = 0;
    for (const TimingEntry& entry : timings) {
        sum_total += entry.t_total;
        sum_parse += entry.t_parse;
        sum_thumb += entry.t_thumb;
        if (entry.is_3mf) ++non_stl;
    }

    Json top5 = Json::array();
    for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest_first.size()); ++i) {
        const TimingEntry& entry = *slowest_first[i];
        // A row is a plain array read back by position: name, seconds, whole kilobytes, triangles.
        // The size is divided as an integer, so 2,047 bytes show as 1.
        top5.push_back({entry.file_name, round_to(entry.t_total, 2), entry.file_size / 1024,
                        entry.triangle_count});
    }

    Json summary = Json::object();
    summary["total_processed"] = timings.size();
    summary["stl_count"] = static_cast<std::int64_t>(timings.size()) - non_stl;
    summary["tmf_count"] = non_stl;
    summary["avg_time"] = round_to(sum_total / n, 3);
    // Skips the slowest twentieth: with 100 entries index 5, the sixth slowest, is taken. Below 20
    // entries the index is 0 and the value equals max_time. The index is always below the list's
    // size.
    summary["p95_time"] = round_to(slowest_first[timings.size() / 20]->t_total, 3);
    summary["max_time"] = round_to(slowest_first.front()->t_total, 3);
    summary["min_time"] = round_to(slowest_first.back()->t_total, 3);
    summary["avg_parse"] = round_to(sum_parse / n, 3);
    summary["avg_thumb"] = round_to(sum_thumb / n, 3);
    summary["total_parse"] = round_to(sum_parse, 2);
    summary["total_thumb"] = round_to(sum_thumb, 2);
    summary["size_buckets"] = size_buckets(timings);
    summary["top5_slowest"] = std::move(top5);
    return summary;
}

// Expects a summary built by _build_perf_summary, since at() throws on a missing key. A discovery
// time that was not measured prints as "?".
std::vector<std::string> performance_block(const Json& summary,
                                           std::optional<double> discovery_duration,
                                           double processing_duration, double hash_total) {
    auto seconds3 = [&](const char* key) { return fixed(summary.at(key).get<double>(), 3); };
    std::vector<std::string> lines;
    lines.push_back("  ┌── Performance Summary ────────────────────────────────");
    lines.push_back("  │ Discovery: " +
                    (discovery_duration ? shortest(*discovery_duration) : std::string("?")) +
                    "s  |  Processing: " + shortest(processing_duration) +
                    "s  |  Hashing: " + fixed(hash_total, 1) + "s");
    lines.push_back("  │ Per-File: avg=" + seconds3("avg_time") + "s  P95=" + seconds3("p95_time") +
                    "s  max=" + seconds3("max_time") + "s  min=" + seconds3("min_time") + "s");
    lines.push_back("  │ Breakdown: parse=" + seconds3("avg_parse") +
                    "s avg  thumb=" + seconds3("avg_thumb") +
                    "s avg  (parse total: " + fixed(summary.at("total_parse").get<double>(), 1) +
                    "s  thumb total: " + fixed(summary.at("total_thumb").get<double>(), 1) + "s)");
    const Json& buckets = summary.at("size_buckets");
    // Walks the class table instead of the JSON object because the labels are not stored in the
    // summary.
    for (const SizeClass& size_class : kSizeClasses) {
        if (!buckets.contains(size_class.key)) continue;
        const Json& bucket = buckets.at(size_class.key);
        lines.push_back(std::string("  │ ") + size_class.label + ": " +
                        std::to_string(bucket.at("count").get<std::int64_t>()) +
                        " files, avg=" + fixed(bucket.at("avg_time").get<double>(), 3) +
                        "s, max=" + fixed(bucket.at("max_time").get<double>(), 3) + "s");
    }
    lines.push_back("  │ Top 5 slowest:");
    for (const Json& slow : summary.at("top5_slowest")) {
        lines.push_back("  │   " + fixed(slow[1].get<double>(), 2) + "s — " +
                        slow[0].get<std::string>() + " (" +
                        std::to_string(slow[2].get<std::int64_t>()) + "KB, " +
                        grouped(slow[3].get<std::int64_t>()) + "△)");
    }
    lines.push_back("  └────────────────────────────────────────────────────────");
    return lines;
}

}  // namespace scanner::orchestrator
