// The log channels "scanner", "server", "api" and "watcher" of the API
// process: the lines relayed from the other processes and its own, kept in
// memory up to a size limit for the log views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace core::ipc_bridge {

using Json = nlohmann::ordered_json;

struct LogEntry {
    std::int64_t id = 0;  // per channel, from 1
    double ts = 0.0;      // seconds since the epoch when the entry was added
    std::string msg;      // unchanged
    std::string level;
};

Json to_json(const LogEntry& entry);

constexpr std::size_t _LOG_MAX_BYTES = 104857600;

// One channel: entries oldest first, numbered from 1, the oldest dropped while
// the accounted size (characters of the message plus 80 per entry) would
// pass max_bytes. An entry larger than max_bytes alone is still kept.
class LogChannel {
  public:
    explicit LogChannel(std::size_t max_bytes = _LOG_MAX_BYTES) : max_bytes_(max_bytes) {}
    void push(std::string_view msg_text, std::string_view level);
    // Copies of the entries with an id greater than after_id (all for 0).
    std::vector<LogEntry> entries_after(std::int64_t after_id);
    std::size_t accounted_size();
    void clear();

  private:
    std::size_t max_bytes_;
    std::mutex lock_;
    std::deque<LogEntry> entries_;
    std::int64_t counter_ = 0;
    std::size_t size_ = 0;
};

// Appends to one of the four channels (others are ignored), dropping the
// oldest entries while the channel's size (characters plus 80 per entry)
// would pass _LOG_MAX_BYTES.
void push_log(std::string_view channel, std::string_view msg_text, std::string_view level = "info");
// Copies of the entries with an id greater than after_id, oldest first.
std::vector<LogEntry> get_log_entries(std::string_view channel, std::int64_t after_id = 0);

// Empties every channel and numbers from 1 again (tests).
void clear_log_channels();

}  // namespace core::ipc_bridge
