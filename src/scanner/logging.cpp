/*
 * Keeps recent log entries in memory by channel and routes printed lines through a replaceable
 * function. A print call passes dispatch_print to the installed function or to default_print,
 * which records the message with _push_log and then writes the line to a stream. The channels
 * share one lock and one budget value; the print function has a lock of its own, and neither lock
 * is held while a line is written. A reader can poll with the last id it saw, because ids rise
 * within a channel and dropping old entries does not free their ids.
 */
#include "scanner/logging.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/json_text.h"
#include "util/utf8.h"

namespace scanner::logging {
namespace {

struct StoredEntry {
    LogEntry entry;
    std::size_t size = 0;  // code points of entry.msg plus kEntryOverhead
};

struct Channel {
    std::deque<StoredEntry> entries;  // oldest first, ids rising
    // Sum of the sizes in entries; adding or dropping an entry must adjust it in the same locked
    // step.
    std::size_t size = 0;
    // Id of the newest entry. It stays as it is when entries are dropped, so an id is not given
    // out twice before a reset.
    long long counter = 0;
};

struct Channels {
    std::mutex lock;  // _log_buffer_lock: never print while holding it
    std::array<Channel, kLogChannels.size()> channels;
    std::size_t budget = _LOG_MAX_BYTES;
};

Channels& channels() {
    static Channels instance;
    return instance;
}

// A name's position in kLogChannels is the index of its channel. The caller must hold all.lock for
// as long as it uses the returned pointer.
Channel* find_channel(Channels& all, std::string_view name) {
    const auto* found = std::find(kLogChannels.begin(), kLogChannels.end(), name);
    if (found == kLogChannels.end()) return nullptr;
    return &all.channels[static_cast<std::size_t>(found - kLogChannels.begin())];
}

// UTF-8 forms of the characters that Python's str.isspace() accepts.
constexpr std::array<std::string_view, 29> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    "\x1c",         "\x1d",         "\x1e",         "\x1f",         " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// Removes one trailing white-space character; false when there is none.
// The text is valid UTF-8, so a matching suffix is always a whole character.
bool drop_trailing_space(std::string& text) {
    auto drop = [&](std::string_view space) {
        if (!text.ends_with(space)) return false;
        text.resize(text.size() - space.size());
        return true;
    };
    return std::any_of(kWhiteSpace.begin(), kWhiteSpace.end(), drop);
}

// Invalid bytes are replaced before trimming, because the trimming relies on valid UTF-8. A
// message of nothing but white space becomes empty and is still recorded.
std::string stored_message(std::string_view msg) {
    std::string text = util::is_valid_utf8(msg) ? std::string(msg) : util::decode_utf8_replace(msg);
    while (drop_trailing_space(text)) {
    }
    return text;
}

std::mutex& print_lock() {
    static std::mutex lock;
    return lock;
}

// Null stands for default_print. Shared ownership keeps a function alive for a call still running
// in it when another thread replaces it. Access the pointer only under print_lock().
std::shared_ptr<const PrintFunction>& current_print() {
    static std::shared_ptr<const PrintFunction> print;
    return print;
}

std::string joined(const std::vector<std::string>& values, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += separator;
        text += values[i];
    }
    return text;
}

}  // namespace

void _push_log(std::string_view channel, std::string_view msg, std::string_view level) {
    Channels& all = channels();
    // The text is cleaned and measured before the lock is taken, so a long message does not hold
    // up other threads.
    std::string text = stored_message(msg);
    const std::size_t size = util::utf8_length(text) + kEntryOverhead;

    std::lock_guard lock(all.lock);
    Channel* target = find_channel(all, channel);
    if (!target) throw std::out_of_range("unknown log channel '" + std::string(channel) + "'");
    ++target->counter;
    // Number and queue position are settled under the same lock, which keeps the entries sorted by
    // id for the search in get_log_entries.
    LogEntry entry{target->counter, log_time_text(std::chrono::system_clock::now()),
                   std::move(text), std::string(level)};
    // With a budget of 200, messages of 20 characters count 100 each: two fit, and a third drops
    // the oldest. A message larger than the whole budget empties the channel and is still stored,
    // since the loop ends at an empty queue.
    while (target->size + size > all.budget && !target->entries.empty()) {
        target->size -= target->entries.front().size;
        target->entries.pop_front();
    }
    target->entries.push_back({std::move(entry), size});
    target->size += size;
}

std::vector<LogEntry> get_log_entries(std::string_view channel, long long after_id) {
    Channels& all = channels();
    std::lock_guard lock(all.lock);
    const Channel* source = find_channel(all, channel);
    if (!source) return {};
    // Binary search for the first id above after_id. With ids 5 to 9 held, after_id 7 gives 8 and
    // 9, and after_id 2 gives all five, with no sign that 3 and 4 were dropped.
    const auto first = std::upper_bound(
        source->entries.begin(), source->entries.end(), after_id,
        [](long long id, const StoredEntry& stored) { return id < stored.entry.id; });
    std::vector<LogEntry> result;
    result.reserve(static_cast<std::size_t>(source->entries.end() - first));
    for (auto it = first; it != source->entries.end(); ++it) result.push_back(it->entry);
    return result;
}

std::size_t get_log_size(std::string_view channel) {
    Channels& all = channels();
    std::lock_guard lock(all.lock);
    const Channel* source = find_channel(all, channel);
    return source ? source->size : 0;
}

std::string log_time_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    // floor rounds towards the past, so the rest is 0 to 999 ms even before the epoch: -0.25 s
    // gives second -1 and 750 ms, where a plain cast would leave -250 ms.
    auto seconds = floor<std::chrono::seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

void reset_log_channels_for_testing(std::size_t budget) {
    Channels& all = channels();
    std::lock_guard lock(all.lock);
    all.channels = {};
    all.budget = budget;
}

std::string to_text(double value) {
    // A NaN prints without a sign, whatever its sign bit holds.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return util::python_float_repr(value);
}

std::string print_message(const PrintCall& call) { return joined(call.values, " "); }

void default_print(const PrintCall& call) {
    // Recorded before the write, so the channel has the message even when the stream refuses it.
    _push_log("scanner", print_message(call));
    std::FILE* stream = call.options.file;
    if (!stream || stream == stdout) stream = stderr;
    const std::string line = joined(call.values, call.options.sep) + call.options.end;
    // A diagnostic line that cannot be written is dropped: printing never
    // fails the scan that reports through it.
    std::fwrite(line.data(), 1, line.size(), stream);
    if (call.options.flush) std::fflush(stream);
}

void set_print_function(PrintFunction print) {
    // An empty function becomes a null pointer, which dispatch_print takes as the default.
    auto replacement = print ? std::make_shared<const PrintFunction>(std::move(print)) : nullptr;
    std::lock_guard lock(print_lock());
    current_print() = std::move(replacement);
}

void dispatch_print(const PrintCall& call) {
    std::shared_ptr<const PrintFunction> print;
    {
        // Only the pointer is copied under the lock. The function runs outside it, so it may
        // itself print or install another print; a call already under way finishes with the
        // function it picked up here.
        std::lock_guard lock(print_lock());
        print = current_print();
    }
    if (print) {
        (*print)(call);
    } else {
        default_print(call);
    }
}

}  // namespace scanner::logging
