#include "core/ipc/line_format.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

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
    if (parsed.text.empty()) return parsed;
    parsed.value = Json::parse(parsed.text, nullptr, false);
    parsed.kind = parsed.value.is_discarded() ? ParsedLine::Kind::invalid : ParsedLine::Kind::ok;
    return parsed;
}

LineReader::LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

std::optional<std::string> LineReader::next() {
    std::size_t scan_from = start_;
    for (;;) {
        std::size_t end = buffer_.find('\n', scan_from);
        if (end != std::string::npos) {
            std::string line = buffer_.substr(start_, end - start_);
            start_ = end + 1;
            return line;
        }
        if (ended_) {
            if (start_ >= buffer_.size()) return std::nullopt;
            std::string line = buffer_.substr(start_);
            start_ = buffer_.size();
            return line;
        }
        buffer_.erase(0, start_);
        start_ = 0;
        scan_from = buffer_.size();
        if (!fill()) ended_ = true;
    }
}

bool LineReader::fill() {
    if (wake_fd_ >= 0) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return false;
        }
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
