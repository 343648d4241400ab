/*
 * Tests how CPU ticks and resident pages are read from the text of Linux's process statistics, how
 * successive tick counts become a percentage, and the event line that carries the figures. Parsers
 * and meter get fixed text and clock values, so their results are exact. The last test runs the
 * reporter against a reader thread on the other end of a real endpoint.
 */
#include "core/ipc/process_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ipc/ipc_test_support.h"

namespace core::ipc {
namespace {

using ipc_test::EndpointFixture;

TEST(IpcMetrics, StatIsReadAfterTheLastParenthesis) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 150 25 0 0 20 0 1 0";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> ticks;
    };
    // Counting the state letter S as field 0, the two times are fields 11 and 12: 150 + 25 = 175
    // ticks. Text that ends before both, or has a letter inside one, gives no value.
    const Case cases[] = {
        {"1234 (brimlow-api)" + tail, 175},
        {"1234 (a b) c) d)" + tail, 175},  // blanks and ')' in the program name
        {"1234 (x)", std::nullopt},
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 150", std::nullopt},
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 1a0 25", std::nullopt},
        {"no parenthesis at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stat_cpu_ticks(c.text), c.ticks) << c.text;
    EXPECT_EQ(parse_statm_resident_pages("5000 1234 300 1 0 900 0\n"), 1234u);
    EXPECT_EQ(parse_statm_resident_pages("5000"), std::nullopt);
    EXPECT_EQ(parse_statm_resident_pages("5000 x"), std::nullopt);
}

TEST(IpcMetrics, CpuShareOfOneProcessorSinceThePreviousReading) {
    CpuMeter meter;
    EXPECT_EQ(meter.update(1000, 10.0, 100.0), 0.0);         // no baseline yet
    EXPECT_EQ(meter.update(1400, 12.0, 100.0), 200.0);       // two processors busy
    EXPECT_EQ(meter.update(1400, 14.0, 100.0), 0.0);         // idle
    EXPECT_EQ(meter.update(1500, 14.0, 100.0), 0.0);         // clock did not advance
    // The reading that returned 0 at 14.0 still became the baseline: 1507 - 1500 = 7 ticks, or
    // 0.07 s over 2 s, is 3.5 percent.
    EXPECT_DOUBLE_EQ(meter.update(1507, 16.0, 100.0), 3.5);  // measured from the replaced baseline
}

TEST(IpcMetrics, ReadingOfThisProcessAndItsEvent) {
    ProcessFigures figures = get_process_metrics();
    EXPECT_GT(figures.ram_mb, 1.0);
    EXPECT_GE(figures.cpu_pct, 0.0);
    EXPECT_EQ(encode_line(metrics_event({120.6, 3.5})),
              "{\"evt\": \"metrics\", \"ram_mb\": 120.6, \"cpu_pct\": 3.5}\n");
}

TEST(IpcMetrics, ReporterSendsWhileConnectedAndStopsWhenDestroyed) {
    EndpointFixture f;
    std::atomic<bool> got_line{false};
    std::string first_line;
    // Goes on reading after the first line so that unread output cannot hold up the reporter.
    std::thread reader([&] {
        LineReader lines(f.output.read);
        if (auto line = lines.next()) {
            first_line = *line;
            got_line = true;
        }
        while (lines.next()) {
        }
    });
    {
        auto reporter = start_metrics_thread(f.conn, 0.01);
        EXPECT_TRUE(ipc_test::wait_until([&] { return got_line.load(); }));
    }
    // The reporter is gone by now, so this end of input is what lets the reader leave its loop and
    // join return.
    f.output.close_write();
    reader.join();
    ParsedLine first = parse_line(first_line);
    ASSERT_EQ(first.kind, ParsedLine::Kind::ok);
    EXPECT_EQ(first.value.begin().key(), "evt");
    EXPECT_EQ(first.value["evt"], "metrics");
    EXPECT_TRUE(first.value["ram_mb"].is_number());
    EXPECT_TRUE(first.value["cpu_pct"].is_number());
}

}  // namespace
}  // namespace core::ipc
