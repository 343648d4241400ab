/*
 * Pins the bounded in-memory log store, first through the process-wide functions and then on
 * standalone channels. Ids grow by one per channel and are never given out again after an entry is
 * removed. The expected sizes charge an entry its character count plus 80, and a push over the cap
 * drops entries from the old end.
 */
#include "core/ipc_bridge/log_channels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ipc_bridge/bridge_fixture.h"

namespace core::ipc_bridge {
namespace {

using namespace bridge_test;

TEST(BridgeLogChannel, IdsCountPerChannelAndOtherNamesAreIgnored) {
    // The state outlives a test and this one has no fixture, so it resets before and after.
    reset_bridge_state();
    push_log("api", "one");
    push_log("server", "s");
    push_log("debug", "ignored");
    push_log("api", "two", "warn");
    std::vector<LogEntry> api = get_log_entries("api");
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0].id, 1);
    EXPECT_EQ(api[1].id, 2);
    EXPECT_EQ(api[1].level, "warn");
    EXPECT_EQ(get_log_entries("server")[0].id, 1);
    EXPECT_GT(api[0].ts, 1.7e9);
    reset_bridge_state();
}

TEST(BridgeLogChannel, EntriesAfterAnIdByBisection) {
    LogChannel channel;
    for (int i = 1; i <= 5; ++i) channel.push("m" + std::to_string(i), "info");
    // Ids need not exist: 9 lies past the newest and yields nothing, -1 lies before the first and
    // yields all five.
    const std::pair<std::int64_t, std::vector<std::int64_t>> cases[] = {
        {0, {1, 2, 3, 4, 5}}, {3, {4, 5}}, {5, {}}, {9, {}}, {-1, {1, 2, 3, 4, 5}}};
    for (const auto& [after, ids] : cases) {
        std::vector<std::int64_t> got;
        for (const LogEntry& entry : channel.entries_after(after)) got.push_back(entry.id);
        EXPECT_EQ(got, ids) << after;
    }
}

TEST(BridgeLogChannel, SizeCountsCharactersAndTheOldestGiveWay) {
    LogChannel channel(400);
    channel.push("abc\n", "info");  // 84
    channel.push("äöü", "info");    // 83, not six bytes + 80
    EXPECT_EQ(channel.accounted_size(), 167u);
    channel.push(std::string(153, 'x'), "info");  // 233: exactly 400, nothing removed
    EXPECT_EQ(channel.entries_after(0).size(), 3u);
    channel.push("y", "info");  // one character more: the oldest goes
    std::vector<LogEntry> kept = channel.entries_after(0);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].id, 2);
    EXPECT_EQ(channel.accounted_size(), 397u);
    // 397 + 160 = 557, so 83 goes (474) and then 233 (241), leaving ids 4 and 5.
    channel.push(std::string(80, 'w'), "info");  // 160 more: as many as needed go
    kept = channel.entries_after(0);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, 4);
    EXPECT_EQ(channel.accounted_size(), 241u);
    EXPECT_EQ(channel.entries_after(1).size(), 2u);  // older than the oldest held: all
    channel.push(std::string(500, 'z'), "info");     // larger than the cap: alone, kept
    EXPECT_EQ(channel.entries_after(0).size(), 1u);
    EXPECT_EQ(channel.accounted_size(), 580u);
    // 580 + 84 exceeds 400, so the oversized entry goes as soon as a newer one arrives.
    channel.push("next", "info");
    kept = channel.entries_after(0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].msg, "next");
    EXPECT_EQ(kept[0].id, 7);
}

}  // namespace
}  // namespace core::ipc_bridge
