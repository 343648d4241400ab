/*
 * Encodes messages as lines and turns received bytes back into lines and JSON values.
 * LineReader::next cuts lines out of a buffer and calls fill for more bytes only when no complete
 * line is left in it. Its buffer, start offset and two flags carry over between calls, so an
 * unfinished line survives until its line feed arrives.
 */
#include "core/ipc/line_format.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/ipc/child_log.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace core::ipc {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
           (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view rstrip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string encode_line(const Json& message) {
    std::string line = util::json_dumps_utf8(message);
    line += '\n';
    return line;
}

ParsedLine parse_line(std::string_view bytes) {
    ParsedLine parsed;
    std::string decoded = util::decode_utf8_replace(bytes);
    parsed.text = std::string(strip_blanks(decoded));
    // A blank line keeps the default kind, empty, and is never given to the JSON parser.
    if (parsed.text.empty()) return parsed;
    parsed.value = util::json_parse_bounded(parsed.text);
    parsed.kind = parsed.value.is_discarded() ? ParsedLine::Kind::invalid : ParsedLine::Kind::ok;
    return parsed;
}

LineReader::LineReader(int fd, int wake_fd, std::string source, std::size_t max_line_bytes)
    : fd_(fd), wake_fd_(wake_fd), source_(std::move(source)), max_line_bytes_(max_line_bytes) {}

std::optional<std::string> LineReader::next() {
    std::size_t scan_from = start_;
    for (;;) {
        std::size_t end = buffer_.find('\n', scan_from);
        // After the end of the input, the remaining bytes count as a line of their own.
        if (end == std::string::npos && ended_ && start_ < buffer_.size()) end = buffer_.size();
        if (end != std::string::npos) {
            const std::size_t begin = start_;
            // The bound matters for a last line without a line feed: for "ab", end is 2 and end +
            // 1 would lie past the buffer.
            start_ = std::min(end + 1, buffer_.size());
            scan_from = start_;
            if (skipping_) {
                skipping_ = false;  // the line feed of the skipped line
                continue;
            }
            // Catches an overlong line whose line feed arrived in the same read that took it past
            // the limit; the check further down sees only unfinished lines.
            if (end - begin > max_line_bytes_) {
                warn_overlong();
                continue;
            }
            return buffer_.substr(begin, end - begin);
        }
        if (ended_) return std::nullopt;
        // Consumed lines are removed only here, so many short lines from one read cost a single
        // erase.
        buffer_.erase(0, start_);
        start_ = 0;
        // The buffer now holds just the unfinished line. The flag keeps the warning to one for
        // each line, however many reads the rest of it takes.
        if (buffer_.size() > max_line_bytes_ && !skipping_) {
            warn_overlong();
            skipping_ = true;
        }
        // Swapping with an empty string gives up the large allocation, which clear() would
        // normally keep.
        if (skipping_) std::string().swap(buffer_);
        // The bytes already held contain no line feed, so the next search starts at the new ones.
        scan_from = buffer_.size();
        if (!fill()) ended_ = true;
    }
}

void LineReader::warn_overlong() const {
    log(LogLevel::warning, "ipc",
        format_text("[%s] line longer than %zu bytes skipped", source_.c_str(), max_line_bytes_));
}

bool LineReader::fill() {
    if (wake_fd_ >= 0) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return false;
        }
        // Input that is ready together with the wake-up is read first; the wake-up ends the reader
        // only when fd_ has nothing to report.
        if (fds[1].revents != 0 && fds[0].revents == 0) return false;
    }
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace core::ipc
