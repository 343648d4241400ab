/*
 * Exercises the in-memory log channels and the print function that feeds one of them. Tests push
 * lines with _push_log or print them with _print and dispatch_print, then read back ids, texts,
 * levels and accounted sizes. Channels, budget and print function are shared by the whole process,
 * so the fixture resets them around each test and some loops reset them again for each case.
 * Printed text is checked twice: as written to standard error and as recorded in the scanner
 * channel.
 */
#include "scanner/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace scanner::logging;

std::vector<long long> ids_of(const std::vector<LogEntry>& entries) {
    std::vector<long long> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

// A message whose entry size is `size` (ASCII letters plus the allowance).
std::string message_of_size(std::size_t size) { return std::string(size - kEntryOverhead, 'm'); }

// The print function goes back to the default in TearDown because a test may install a lambda that
// refers to its own locals. Those are gone once the body ends, even when an assertion left it
// early.
class LogChannelsTest : public testing::Test {
  protected:
    void SetUp() override { reset_log_channels_for_testing(); }
    void TearDown() override {
        set_print_function(nullptr);
        reset_log_channels_for_testing();
    }
};

// Numbering is separate for each channel: the server entry gets id 1 although two scanner lines
// came before it. The level is "info" when the caller gives none.
TEST_F(LogChannelsTest, IdsStartAtOneAndAreCountedPerChannel) {
    _push_log("scanner", "a");
    _push_log("scanner", "b");
    _push_log("server", "c", "warning");
    _push_log("scanner", "d");

    EXPECT_EQ(ids_of(get_log_entries("scanner")), (std::vector<long long>{1, 2, 3}));
    const auto server = get_log_entries("server");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0].id, 1);
    EXPECT_EQ(server[0].msg, "c");
    EXPECT_EQ(server[0].level, "warning");
    EXPECT_EQ(get_log_entries("scanner")[0].level, "info");
    EXPECT_TRUE(get_log_entries("api").empty());
    EXPECT_TRUE(get_log_entries("watcher").empty());
}

TEST_F(LogChannelsTest, ReadingAfterAnIdReturnsOnlyNewerEntries) {
    for (int i = 0; i < 5; ++i) _push_log("api", "line " + std::to_string(i));
    // The given id is exclusive, so 3 yields 4 and 5. An id past the end yields nothing, and a
    // negative one yields everything.
    const std::vector<std::pair<long long, std::vector<long long>>> cases = {
        {0, {1, 2, 3, 4, 5}}, {3, {4, 5}}, {4, {5}}, {5, {}}, {99, {}}, {-7, {1, 2, 3, 4, 5}},
    };
    for (const auto& [after_id, expected] : cases) {
        EXPECT_EQ(ids_of(get_log_entries("api", after_id)), expected) << "after " << after_id;
    }
}

TEST_F(LogChannelsTest, MessagesLoseTrailingWhiteSpaceAndCountCodePoints) {
    struct Case {
        std::string msg;
        std::string stored;
        std::size_t size;
    };
    // The size is the number of stored code points plus 80. Three umlauts take six bytes but count
    // 83, and a message of blanks alone is still kept as an empty entry of size 80.
    const std::vector<Case> cases = {
        {" \t\n  ", "", 80},
        {"a\n  ", "a", 81},
        {"\xc3\xa4\xc3\xb6\xc3\xbc", "\xc3\xa4\xc3\xb6\xc3\xbc", 83},  // three umlauts
        {"  lead\nin\r\n", "  lead\nin", 89},            // leading blanks and inner breaks stay
        {"x\xe3\x80\x80\xc2\xa0\xe2\x80\xa9", "x", 81},  // ideographic, no-break, paragraph space
        {"x\xe2\x80\x8b", "x\xe2\x80\x8b", 82},          // a zero-width space is no white space
        {"ok \xf0\x9f\x98\x80", "ok \xf0\x9f\x98\x80", 84},  // one emoji, one code point
        {"bad \xff", "bad \xef\xbf\xbd", 85},                // undecodable byte -> U+FFFD
    };
    for (const auto& c : cases) {
        reset_log_channels_for_testing();
        _push_log("watcher", c.msg);
        const auto entries = get_log_entries("watcher");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].msg, c.stored) << testing::PrintToString(c.msg);
        EXPECT_EQ(get_log_size("watcher"), c.size) << testing::PrintToString(c.msg);
    }
}

TEST_F(LogChannelsTest, TimeStampIsTheLocalTimeOfDayCutToMilliseconds) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    // With -1 mktime works out itself whether daylight saving time applies, so the conversion back
    // gives the same time of day in any zone.
    local.tm_isdst = -1;
    const auto second = std::chrono::system_clock::from_time_t(std::mktime(&local));
    // 123,999 microseconds must be cut to 123 and not rounded to 124. Rounding 999,999 would even
    // carry over into the next second.
    EXPECT_EQ(log_time_text(second + std::chrono::microseconds(123'999)), "09:05:03.123");
    EXPECT_EQ(log_time_text(second), "09:05:03.000");
    EXPECT_EQ(log_time_text(second + std::chrono::microseconds(999'999)), "09:05:03.999");

    _push_log("scanner", "now");
    std::string shape = get_log_entries("scanner")[0].ts;
    // The current time is not predictable, so each digit becomes a 9 and only the layout is
    // compared.
    for (char& c : shape) c = c >= '0' && c <= '9' ? '9' : c;
    EXPECT_EQ(shape, "99:99:99.999");
}

TEST_F(LogChannelsTest, TheBudgetIsReachedExactlyBeforeTheOldestEntriesGo) {
    static_assert(_LOG_MAX_BYTES == 104'857'600);
    struct Case {
        std::size_t new_size;
        std::vector<long long> kept;
        std::size_t total;
    };
    // Nine entries of 100 fill 900 of a budget of 1000.
    const std::vector<Case> cases = {
        {100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1000},
        {101, {2, 3, 4, 5, 6, 7, 8, 9, 10}, 901},
        {200, {2, 3, 4, 5, 6, 7, 8, 9, 10}, 1000},
        {201, {3, 4, 5, 6, 7, 8, 9, 10}, 901},
    };
    // Entries go from the oldest on until the total is no more than 1000. With 100 the total is
    // exactly 1000 and all stay; with 101 it would be 1001, so entry 1 goes and 901 remain; with
    // 201 it takes two, 1101 to 1001 to 901.
    for (const auto& c : cases) {
        reset_log_channels_for_testing(1000);
        for (int i = 0; i < 9; ++i) _push_log("server", message_of_size(100));
        _push_log("server", message_of_size(c.new_size));
        EXPECT_EQ(ids_of(get_log_entries("server")), c.kept) << "new entry of " << c.new_size;
        EXPECT_EQ(get_log_size("server"), c.total) << "new entry of " << c.new_size;
    }
}

TEST_F(LogChannelsTest, AnEntryLargerThanTheBudgetIsKeptAloneUntilTheNextPush) {
    reset_log_channels_for_testing(1000);
    for (int i = 0; i < 3; ++i) _push_log("scanner", "small");
    // This entry alone exceeds the budget, so all older ones go, but the newest is never dropped
    // for its own size. The next push makes it an old entry, and it goes too, leaving 4 letters
    // plus 80.
    _push_log("scanner", message_of_size(2000));
    EXPECT_EQ(ids_of(get_log_entries("scanner")), (std::vector<long long>{4}));
    EXPECT_EQ(get_log_size("scanner"), 2000u);

    _push_log("scanner", "next");
    EXPECT_EQ(ids_of(get_log_entries("scanner")), (std::vector<long long>{5}));
    EXPECT_EQ(get_log_size("scanner"), 84u);
}

TEST_F(LogChannelsTest, EvictionKeepsTheIdsOfTheRemainingEntries) {
    // Room for exactly 4000 entries of 100. After 5000 pushes the ids 1001 to 5000 remain, and
    // after 4000 more 5001 to 9000.
    reset_log_channels_for_testing(4000 * 100);
    for (int i = 0; i < 5000; ++i) _push_log("api", message_of_size(100));
    const auto before = get_log_entries("api");
    for (int i = 0; i < 4000; ++i) _push_log("api", message_of_size(100));

    const auto entries = get_log_entries("api");
    ASSERT_EQ(entries.size(), 4000u);
    EXPECT_EQ(entries.front().id, 5001);
    EXPECT_EQ(entries.back().id, 9000);
    // Once entries were evicted an id is no longer a position: 8999 now sits at index 3998.
    // Reading after an id has to allow for that shift.
    EXPECT_EQ(ids_of(get_log_entries("api", 8998)), (std::vector<long long>{8999, 9000}));
    // A copy handed out earlier is the caller's: eviction did not touch it.
    ASSERT_EQ(before.size(), 4000u);
    EXPECT_EQ(before.front().id, 1001);
}

TEST_F(LogChannelsTest, AnUnknownChannelRaisesOnPushAndReadsEmpty) {
    _push_log("scanner", "kept");
    try {
        _push_log("debug", "lost");
        FAIL() << "pushing to an unknown channel must raise";
    } catch (const std::out_of_range& error) {
        EXPECT_THAT(error.what(), testing::HasSubstr("debug"));
    }
    EXPECT_TRUE(get_log_entries("debug").empty());
    // The refused line must not turn up in another channel either.
    for (const auto channel : kLogChannels) {
        EXPECT_EQ(get_log_entries(channel).size(), channel == "scanner" ? 1u : 0u) << channel;
    }
    _push_log("scanner", "after");
    // The failed push used up no id, so the next line gets 2.
    EXPECT_EQ(get_log_entries("scanner").back().id, 2);
}

// The threads may interleave in any way, so they all push the same text and the test looks only at
// the ids. A gap, a duplicate or an id out of place would mean that numbering and storing are not
// one step.
TEST_F(LogChannelsTest, ConcurrentPushesGetConsecutiveIdsInTheirOrder) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) _push_log("watcher", "tick");
        });
    }
    for (auto& thread : threads) thread.join();
    const auto entries = get_log_entries("watcher");
    ASSERT_EQ(entries.size(), 2000u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].id, static_cast<long long>(i + 1));
    }
    EXPECT_EQ(get_log_size("watcher"), 2000u * 84);
}

TEST_F(LogChannelsTest, PrintRecordsTheBlankJoinedMessageAndWritesWithItsKeywords) {
    struct Case {
        PrintCall call;
        std::string recorded;
        std::string written;
    };
    // The record joins the values with a blank whatever sep says and loses trailing white space,
    // while the written text follows sep and end exactly. So "x" and "y" with an empty sep are
    // written as "xy" but recorded as "x y".
    const std::vector<Case> cases = {
        {{{"a", "1"}, {}}, "a 1", "a 1\n"},
        {{{"a", "b"}, {.sep = "-"}}, "a b", "a-b\n"},
        {{{}, {}}, "", "\n"},
        {{{"x", "y"}, {.sep = "", .end = ""}}, "x y", "xy"},
        {{{"done  "}, {.end = " |\n", .flush = true}}, "done", "done   |\n"},
    };
    for (const auto& c : cases) {
        reset_log_channels_for_testing();
        // GoogleTest allows one capture per stream at a time, so both are ended before the checks,
        // ready for the next case.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        dispatch_print(c.call);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.written);
        EXPECT_EQ(out, "") << "standard output carries the supervisor channel only";
        const auto entries = get_log_entries("scanner");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].msg, c.recorded);
        EXPECT_EQ(entries[0].level, "info");
    }
}

TEST_F(LogChannelsTest, PrintConvertsValuesToTheirTextForm) {
    testing::internal::CaptureStderr();
    // A whole double keeps its ".0", a bool reads "True", a path has no quotes and an exception
    // gives its what() text.
    _print("  ✓", 3, "files,", 2.5, 1.0, true, std::filesystem::path("/a b/c.stl"),
           std::runtime_error("disk gone"));
    // A char is printed as its letter, not as a number.
    _print(PrintOptions{.sep = ""}, "a", 'b', -4L);
    // Even an explicit stdout ends up on standard error.
    _print(PrintOptions{.file = stdout}, "never on stdout");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  ✓ 3 files, 2.5 1.0 True /a b/c.stl disk gone\nab-4\nnever on stdout\n");
    const auto entries = get_log_entries("scanner");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].msg, "  ✓ 3 files, 2.5 1.0 True /a b/c.stl disk gone");
    EXPECT_EQ(entries[1].msg, "a b -4");
}

TEST_F(LogChannelsTest, AReplacedPrintReceivesEveryCallWhilePushLogStaysLocal) {
    std::vector<PrintCall> received;
    // The lambda keeps whole calls, so values and options can be checked before any joining.
    set_print_function([&](const PrintCall& call) { received.push_back(call); });

    testing::internal::CaptureStderr();
    _print(PrintOptions{.sep = "|", .flush = true}, "scan", 7);
    // _push_log does not pass through the print function: the replacement never sees this line and
    // nothing is written.
    _push_log("server", "tee copy");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].values, (std::vector<std::string>{"scan", "7"}));
    EXPECT_EQ(received[0].options.sep, "|");
    EXPECT_TRUE(received[0].options.flush);
    EXPECT_EQ(print_message(received[0]), "scan 7");
    EXPECT_TRUE(get_log_entries("scanner").empty()) << "the replacement decides what to record";
    EXPECT_EQ(get_log_entries("server").size(), 1u);

    // A null function brings back the built-in print, and the old replacement gets no further
    // calls.
    set_print_function(nullptr);
    testing::internal::CaptureStderr();
    _print("back");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "back\n");
    EXPECT_EQ(received.size(), 1u);
}

}  // namespace
