// The scanner-wide print and the four bounded in-memory log channels of this
// process ("scanner", "server", "api", "watcher"). Scanning modules report
// through _print, which a process may replace at start-up; _push_log always
// records into this process's own channels.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner::logging {

// Budget of each channel, counted as code points of a message plus 80 per entry.
inline constexpr std::size_t _LOG_MAX_BYTES = 104'857'600;
inline constexpr std::size_t kEntryOverhead = 80;
inline constexpr std::array<std::string_view, 4> kLogChannels = {"scanner", "server", "api",
                                                                 "watcher"};

struct LogEntry {
    long long id = 0;   // per channel, 1 for the first entry of the process
    std::string ts;     // local time of day, "HH:MM:SS.mmm" (cut, not rounded)
    std::string msg;    // valid UTF-8, trailing white space removed
    std::string level;  // "info" unless the caller gave another
    bool operator==(const LogEntry&) const = default;
};

// Records one entry, dropping the oldest entries while the channel would
// exceed its budget. Throws std::out_of_range naming the channel when it is
// not one of the four; nothing changes then.
void _push_log(std::string_view channel, std::string_view msg, std::string_view level = "info");

// A copy of the channel's entries whose id is greater than after_id, oldest
// first; empty for a name outside the four channels.
std::vector<LogEntry> get_log_entries(std::string_view channel, long long after_id = 0);

// The channel's running size total (0 for a name outside the four).
std::size_t get_log_size(std::string_view channel);

// "HH:MM:SS.mmm" of the local time of day at `when`.
std::string log_time_text(std::chrono::system_clock::time_point when);

// Tests only: empties every channel, restarts the ids and sets the budget.
void reset_log_channels_for_testing(std::size_t budget = _LOG_MAX_BYTES);

// ---- the scanner-wide print ----

// The keywords of the print operation. Standard output is the channel to the
// supervisor: a file of stdout, or none, writes to standard error.
struct PrintOptions {
    std::string sep = " ";
    std::string end = "\n";
    std::FILE* file = nullptr;
    bool flush = false;
};

struct PrintCall {
    std::vector<std::string> values;  // the text form of each value
    PrintOptions options;
};

using PrintFunction = std::function<void(const PrintCall&)>;

// The message a call records: its values joined by one blank, whatever `sep` is.
std::string print_message(const PrintCall& call);

// The print of this module: records the message in "scanner", then writes the
// values joined by `sep` and followed by `end` as one write.
void default_print(const PrintCall& call);

// Puts `print` in place of the current print for every later call of every
// scanning module; an empty function restores default_print.
void set_print_function(PrintFunction print);

// Hands the call to the current print.
void dispatch_print(const PrintCall& call);

// Text form of one printed value, as the configuration's language prints it.
inline std::string to_text(std::string_view text) { return std::string(text); }
inline std::string to_text(const std::string& text) { return text; }
inline std::string to_text(const char* text) { return text ? std::string(text) : "None"; }
inline std::string to_text(const std::filesystem::path& path) { return path.string(); }
inline std::string to_text(const std::exception& error) { return error.what(); }
inline std::string to_text(bool value) { return value ? "True" : "False"; }
inline std::string to_text(char value) { return std::string(1, value); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string to_text(T value) {
    return std::to_string(value);
}
std::string to_text(double value);

// _print(values...) or _print(PrintOptions{...}, values...).
template <class... V>
void _print(const PrintOptions& options, const V&... values) {
    dispatch_print(PrintCall{{to_text(values)...}, options});
}
template <class... V>
void _print(const V&... values) {
    dispatch_print(PrintCall{{to_text(values)...}, PrintOptions{}});
}

}  // namespace scanner::logging
