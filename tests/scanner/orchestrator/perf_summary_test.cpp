/*
 * Checks how recorded per-file timings become a JSON summary, and how that summary becomes
 * printable lines. Two helpers build the input: one timing with derived parse and thumb times, or
 * a run of rising totals. Apart from the empty-list case, the summary tests dereference the
 * optional result directly, which is valid because their lists hold at least one entry. The last
 * test instead uses the process-wide collector, which it resets before and after recording.
 */
#include "scanner/orchestrator/perf_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace scanner::orchestrator;
using testing::ElementsAre;

// Parse time is a quarter and thumb time half of the total, so a total of 2 gives 0.5 and 1.0 and
// expected averages can be worked out by hand.
TimingEntry entry(const std::string& name, double total, std::int64_t size = 1000,
                  bool non_stl = false) {
    return {name, size, total, total / 4, total / 2, 1234567, non_stl};
}

// Entries with totals 1, 2, ..., n seconds, recorded in that order.
std::vector<TimingEntry> rising(int n) {
    std::vector<TimingEntry> timings;
    for (int i = 1; i <= n; ++i) timings.push_back(entry("f" + std::to_string(i), i));
    return timings;
}

TEST(PerfSummaryTest, EmptyListHasNoSummary) { EXPECT_EQ(_build_perf_summary({}), std::nullopt); }

TEST(PerfSummaryTest, OneEntryGivesEveryMemberInOrder) {
    const Json summary =
        *_build_perf_summary({{"gear.stl", 2'000'000, 0.4567, 0.1, 0.3, 99, false}});
    // Comparing the text fixes the member order too. The time 0.4567 is rounded to 0.457 in the
    // statistics but to 0.46 in the top list, and 2,000,000 bytes give 1953 KiB with the fraction
    // dropped.
    EXPECT_EQ(summary.dump(),
              R"({"total_processed":1,"stl_count":1,"tmf_count":0,"avg_time":0.457,)"
              R"("p95_time":0.457,"max_time":0.457,"min_time":0.457,"avg_parse":0.1,)"
              R"("avg_thumb":0.3,"total_parse":0.1,"total_thumb":0.3,)"
              R"("size_buckets":{"medium":{"count":1,"avg_time":0.457,"max_time":0.457}},)"
              R"("top5_slowest":[["gear.stl",0.46,1953,99]]})");
}

TEST(PerfSummaryTest, P95IsTheEntryAtOneTwentiethOfTheSlowestFirstOrder) {
    // The index is n / 20 in whole numbers: 19 entries give index 0 and the value 19, 20 give
    // index 1 and again 19, 100 give index 5 and 95.
    const std::vector<std::pair<int, double>> cases = {{1, 1.0},   {19, 19.0}, {20, 19.0},
                                                       {39, 38.0}, {40, 38.0}, {100, 95.0}};
    for (const auto& [n, expected] : cases) {
        EXPECT_EQ((*_build_perf_summary(rising(n)))["p95_time"], expected) << n << " entries";
    }
}

TEST(PerfSummaryTest, SizeClassesTakeTheirBoundsIntoTheNextClass) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "small"},          {1'048'575, "small"},  {1'048'576, "medium"},
        {10'485'760, "large"}, {52'428'799, "large"}, {52'428'800, "huge"},
    };
    for (const auto& [size, bucket] : cases) {
        const Json summary = *_build_perf_summary({entry("x", 1, size)});
        // Classes without entries are left out, so one entry must yield exactly one key.
        std::vector<std::string> keys;
        for (const auto& [key, value] : summary["size_buckets"].items()) keys.push_back(key);
        EXPECT_THAT(keys, ElementsAre(bucket)) << size;
    }
}

TEST(PerfSummaryTest, BucketsAppearInClassOrderWithTheirCountsMeansAndMaxima) {
    // The huge file is recorded first yet listed last. The small files take 1 and 2 seconds, hence
    // the mean of 1.5.
    const Json summary = *_build_perf_summary({entry("a", 3, 60'000'000), entry("b", 1, 10),
                                               entry("c", 2, 20), entry("d", 5, 2'000'000, true)});
    EXPECT_EQ(summary["size_buckets"].dump(),
              R"({"small":{"count":2,"avg_time":1.5,"max_time":2.0},)"
              R"("medium":{"count":1,"avg_time":5.0,"max_time":5.0},)"
              R"("huge":{"count":1,"avg_time":3.0,"max_time":3.0}})");
    EXPECT_EQ(summary["stl_count"], 3);
    EXPECT_EQ(summary["tmf_count"], 1);
    EXPECT_EQ(summary["min_time"], 1.0);
}

TEST(PerfSummaryTest, TopFiveAreTheSlowestWithTiesInRecordingOrder) {
    std::vector<TimingEntry> timings = {entry("first", 2),     entry("slow", 9), entry("second", 2),
                                        entry("a", 1),         entry("b", 1),    entry("c", 0.5),
                                        entry("tiny", 3, 1023)};
    // Entries a and b tie at 1 second for the last place; a gets it because it was recorded
    // earlier.
    const Json top = (*_build_perf_summary(timings))["top5_slowest"];
    ASSERT_EQ(top.size(), 5u);
    std::vector<std::string> names;
    for (const Json& slow : top) names.push_back(slow[0]);
    EXPECT_THAT(names, ElementsAre("slow", "tiny", "first", "second", "a"));
    EXPECT_EQ(top[1][2], 0) << "1,023 bytes are 0 KiB";
    EXPECT_EQ(timings[0].file_name, "first") << "the input keeps its order";
    EXPECT_EQ((*_build_perf_summary(rising(3)))["top5_slowest"].size(), 3u);
}

TEST(PerfSummaryTest, PerformanceBlockPrintsTheSummary) {
    const Json summary =
        *_build_perf_summary({{"big.stl", 60'000'000, 2.5, 0.5, 2.0, 1234567, false},
                              entry("small.3mf", 1.25, 1500, true)});
    // Parse times 0.5 and 0.3125 average 0.40625, printed as 0.406. Exact halves go to the even
    // digit, so 0.25 prints as 0.2 and 1.3125 as 1.312.
    EXPECT_THAT(
        performance_block(summary, 0.05, 3.75, 0.25),
        ElementsAre("  ┌── Performance Summary ────────────────────────────────",
                    "  │ Discovery: 0.05s  |  Processing: 3.75s  |  Hashing: 0.2s",
                    "  │ Per-File: avg=1.875s  P95=2.500s  max=2.500s  min=1.250s",
                    "  │ Breakdown: parse=0.406s avg  thumb=1.312s avg  (parse total: 0.8s  "
                    "thumb total: 2.6s)",
                    "  │ <1MB: 1 files, avg=1.250s, max=1.250s",
                    "  │ >50MB: 1 files, avg=2.500s, max=2.500s",
                    "  │ Top 5 slowest:", "  │   2.50s — big.stl (58593KB, 1,234,567△)",
                    "  │   1.25s — small.3mf (1KB, 1,234,567△)",
                    "  └────────────────────────────────────────────────────────"));
    EXPECT_EQ(performance_block(summary, std::nullopt, 1.0, 0)[1],
              "  │ Discovery: ?s  |  Processing: 1.0s  |  Hashing: 0.0s");
}

TEST(PerfSummaryTest, StatsCollectUntilReset) {
    // The collector outlives a single test, so the count of two below holds only from a clean
    // start. The second argument of each call adds to the hash total.
    reset_perf_stats();
    record_timing(entry("a", 1), 0.5);
    record_timing(entry("b", 2), 0.25);
    PerfStats stats = perf_stats_copy();
    EXPECT_EQ(stats.timings.size(), 2u);
    EXPECT_EQ(stats.t_hash_total, 0.75);
    reset_perf_stats();
    EXPECT_TRUE(perf_stats_copy().timings.empty());
}

}  // namespace
