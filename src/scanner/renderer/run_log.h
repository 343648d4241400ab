// The texts renderer runs put into the scanner log: a failure as
// "<kind>: <what>" in the names the log has always used, and renderer
// output decoded, stripped and cut to a readable length.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace scanner::renderer {

// Renderer output in a log line keeps at most this many code points.
inline constexpr std::size_t kLogCut = 200;

// One line of the scanner log.
void log_line(const std::string& text);

// "FileSystemError: <what>", "ProcessTimeout: <what>", ... ("Exception: ..."
// for a kind without a name of its own).
std::string describe(const std::exception& e);

// The text without white space at both ends.
std::string_view strip(std::string_view text);

// The first n code points of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// Renderer output as text for a log line: decoded, stripped, cut.
std::string log_text(std::string_view bytes);

// A time-out in seconds as the log lines show it ("30.0").
std::string timeout_text(double seconds);

}  // namespace scanner::renderer
