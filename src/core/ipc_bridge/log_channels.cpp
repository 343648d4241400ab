/*
 * Keeps recent log lines in memory in four fixed channels, each with its own lock, counter and
 * size account. The free functions find a channel by name and pass the call on to LogChannel,
 * which numbers the entries and drops old ones to make room. A reader can poll by passing the last
 * id it has seen.
 */
#include "core/ipc_bridge/log_channels.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/utf8.h"

namespace core::ipc_bridge {

namespace {

// Positions pair with g_channels, so both arrays must keep the same length.
constexpr std::array<std::string_view, 4> kChannelNames = {"scanner", "server", "api", "watcher"};
std::array<LogChannel, 4> g_channels;

LogChannel* find_channel(std::string_view name) {
    for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
        if (kChannelNames[i] == name) return &g_channels[i];
    }
    return nullptr;
}

// Added on push and subtracted on removal, so both must use the same formula. "hello" counts 85.
std::size_t entry_size(std::string_view msg) { return util::utf8_length(msg) + 80; }

}  // namespace

Json to_json(const LogEntry& entry) {
    return Json{{"id", entry.id}, {"ts", entry.ts}, {"msg", entry.msg}, {"level", entry.level}};
}

void LogChannel::push(std::string_view msg_text, std::string_view level) {
    std::size_t size = entry_size(msg_text);
    std::lock_guard guard(lock_);
    LogEntry entry{++counter_, util::epoch_seconds(), std::string(msg_text), std::string(level)};
    // With a limit of 200 and two entries of 85, a third would make 255, so one is dropped. The
    // empty test ends the loop for an oversized entry.
    while (size_ + size > max_bytes_ && !entries_.empty()) {
        size_ -= entry_size(entries_.front().msg);
        entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
    size_ += size;
}

std::vector<LogEntry> LogChannel::entries_after(std::int64_t after_id) {
    std::lock_guard guard(lock_);
    auto first = entries_.begin();
    if (after_id != 0) {
        // The binary search relies on ids rising through the deque, which push ensures by
        // numbering under the lock.
        first = std::partition_point(entries_.begin(), entries_.end(),
                                     [after_id](const LogEntry& e) { return e.id <= after_id; });
    }
    return std::vector<LogEntry>(first, entries_.end());
}

std::size_t LogChannel::accounted_size() {
    std::lock_guard guard(lock_);
    return size_;
}

void LogChannel::clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
    counter_ = 0;
    size_ = 0;
}

void push_log(std::string_view channel, std::string_view msg_text, std::string_view level) {
    if (LogChannel* found = find_channel(channel)) found->push(msg_text, level);
}

std::vector<LogEntry> get_log_entries(std::string_view channel, std::int64_t after_id) {
    LogChannel* found = find_channel(channel);
    return found ? found->entries_after(after_id) : std::vector<LogEntry>{};
}

void clear_log_channels() {
    for (LogChannel& channel : g_channels) channel.clear();
}

}  // namespace core::ipc_bridge
