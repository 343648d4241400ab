/*
 * Builds the pieces of scanner log lines and hands finished lines to the logging module. describe
 * names an exception by its dynamic type and adds its text. log_text decodes first, then strips
 * and cuts, because first_chars relies on valid UTF-8.
 */
#include "scanner/renderer/run_log.h"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "scanner/logging.h"
#include "scanner/renderer/render_record.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace scanner::renderer {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

void log_line(const std::string& text) { scanner::logging::_print(text); }

namespace {

// The first match wins, so a type derived from another one listed must stand above it.
std::string kind_name(const std::exception& e) {
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "FileSystemError";
    if (dynamic_cast<const platform::ProcessStartError*>(&e)) return "ProcessStartError";
    if (dynamic_cast<const platform::ProcessTimeout*>(&e)) return "ProcessTimeout";
    if (dynamic_cast<const json::exception*>(&e)) return "JSONError";
    if (dynamic_cast<const MappingError*>(&e)) return "MappingError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Exception";
}

}  // namespace

std::string describe(const std::exception& e) { return kind_name(e) + ": " + e.what(); }

// Returns a view into text, whose buffer must outlive it; all white space gives an empty view.
std::string_view strip(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    // last is inclusive: " ab " has first 1, last 2 and length 2.
    return text.substr(first, last - first + 1);
}

// The first n code points of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
        // Steps over a lead byte, then its continuation bytes (10xxxxxx), so "äb" with n = 1 gives
        // both bytes of "ä".
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(text.substr(0, pos));
}

// Renderer output as text for a log line: decoded, stripped, cut.
std::string log_text(std::string_view bytes) {
    // The decoded temporary lives until this statement ends, long enough for first_chars to copy
    // from the view.
    return first_chars(strip(util::decode_utf8_replace(bytes)), kLogCut);
}

std::string timeout_text(double seconds) { return util::python_float_repr(seconds); }

}  // namespace scanner::renderer
