// The line format of the channel between the supervisor and its children:
// one JSON object per line, ", " and ": " separators, raw UTF-8; and the
// reader that splits a descriptor's bytes into lines.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core::ipc {

using Json = nlohmann::ordered_json;

// The line of a message: its JSON text and a line feed.
std::string encode_line(const Json& message);

struct ParsedLine {
    enum class Kind { empty, invalid, ok };
    Kind kind = Kind::empty;
    std::string text;  // the decoded line, stripped at both ends
    Json value;        // the parsed value when kind is ok (any JSON value)
};

// Decodes the bytes of one line as UTF-8 (invalid sequences become U+FFFD),
// strips white space at both ends and parses the rest as JSON (nested no
// deeper than util::kMaxJsonDepth).
ParsedLine parse_line(std::string_view bytes);

// The longest line a reader of the channel takes: a peer that never ends its
// line cannot make the reader hold more than this.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Reads a descriptor line by line: a line ends at a line feed, a last line
// without one counts as a line. A line longer than max_line_bytes is skipped
// up to its line feed, with a warning naming `source`; the reader never holds
// much more than max_line_bytes. When wake_fd becomes readable the reader
// ends as at the end of the input.
class LineReader {
  public:
    explicit LineReader(int fd, int wake_fd = -1, std::string source = "input",
                        std::size_t max_line_bytes = kMaxLineBytes);
    // The next line without its line feed; nothing at the end of the input or
    // on a read failure.
    std::optional<std::string> next();

  private:
    bool fill();
    void warn_overlong() const;
    int fd_;
    int wake_fd_;
    std::string source_;
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
    bool skipping_ = false;  // inside a line already known to be too long
};

// White space as Python's str.strip() sees it in ASCII text.
bool is_blank(char c);
std::string_view strip_blanks(std::string_view text);
std::string_view rstrip_blanks(std::string_view text);

}  // namespace core::ipc
