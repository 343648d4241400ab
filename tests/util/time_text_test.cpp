/*
 * Checks the ISO text of local times, first for fixed instants under a chosen TZ and then for the
 * current time. The fixed rows pass a microsecond count through at() and compare the whole text.
 * That text has 19 characters, or 26 when the microseconds are not zero. The tests of the current
 * time keep the zone of the process and bracket the call between two other clock readings.
 */
#include "util/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
  public:
    // TZ is set in the initializer list, so it is already in place when tzset() reads it.
    explicit ScopedTimeZone(const char* zone) : tz_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        // The variable has to be restored before tzset() reads it again. Left to the member's own
        // destruction, that would happen after this body, and the test's zone would stay in force.
        tz_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<test_support::ScopedEnv> tz_;
};

struct TimeCase {
    long long micros_since_epoch;
    const char* python;  // datetime.fromtimestamp(...).isoformat()
};

std::chrono::system_clock::time_point at(long long micros) {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

// Before the epoch the fraction still counts forward from the whole second below: -1500000 is
// 23:59:58 plus .500000. The last row is the largest whole microsecond count that fits a 64-bit
// clock of nanoseconds.
TEST(TimeText, UtcLikePython) {
    ScopedTimeZone zone("UTC0");
    const TimeCase cases[] = {
        {0LL, "1970-01-01T00:00:00"},
        {1LL, "1970-01-01T00:00:00.000001"},
        {1781690919123456LL, "2026-06-17T10:08:39.123456"},
        {1781690919000000LL, "2026-06-17T10:08:39"},
        {1767225599999999LL, "2025-12-31T23:59:59.999999"},
        {951782400500000LL, "2000-02-29T00:00:00.500000"},
        {-1500000LL, "1969-12-31T23:59:58.500000"},
        {-1LL, "1969-12-31T23:59:59.999999"},
        {-8515238399999958LL, "1700-03-01T00:00:00.000042"},
        {9223372036854775LL, "2262-04-11T23:47:16.854775"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::local_iso_time(at(c.micros_since_epoch)), c.python);
}

// 1711843200 and 1711846800 seconds are one hour apart but read 01:00 and 03:00, because the clock
// skips an hour between them.
TEST(TimeText, LocalZoneWithSummerTime) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const TimeCase cases[] = {
        {0LL, "1970-01-01T01:00:00"},
        {1781690919123456LL, "2026-06-17T12:08:39.123456"},
        {1767225599999999LL, "2026-01-01T00:59:59.999999"},
        {1711843200000000LL, "2024-03-31T01:00:00"},
        {1711846800000000LL, "2024-03-31T03:00:00"},
        {-1LL, "1970-01-01T00:59:59.999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::local_iso_time(at(c.micros_since_epoch)), c.python);
}

TEST(TimeText, NowLiesBetweenItsNeighbours) {
    const std::string before = util::local_iso_time(std::chrono::system_clock::now());
    const std::string now = util::local_iso_now();
    const std::string after = util::local_iso_time(std::chrono::system_clock::now());
    EXPECT_TRUE(now.size() == 19 || now.size() == 26) << now;
    // Comparing the texts compares the times, since the fields have fixed widths and run from year
    // to microsecond. A text without a fraction is a prefix of the others in its second and sorts
    // first.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(TimeText, NowToTheSecond) {
    // Cut to whole seconds, as a fraction here would sort after a current time from the same
    // second that carries none.
    const std::string before = util::local_iso_time(std::chrono::system_clock::now()).substr(0, 19);
    const std::string now = util::local_iso_now_seconds();
    const std::string after = util::local_iso_time(std::chrono::system_clock::now());
    EXPECT_EQ(now.size(), 19u) << now;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
