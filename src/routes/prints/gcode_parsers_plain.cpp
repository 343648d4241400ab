// The reader of a plain G-code file: settings from the comment lines of a
// head and a tail window, the largest thumbnail block of the head, and the
// time rules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/tee.h"
#include "platform/unique_fd.h"
#include "routes/prints/filament_colors.h"
#include "routes/prints/gcode_header.h"
#include "routes/prints/gcode_parsers.h"
#include "util/base64.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;
using namespace gcode_header;

// The head is counted in characters and the tail in bytes, so the two limits cannot be compared
// directly for text beyond ASCII.
constexpr std::size_t kHeadChars = 600000;
constexpr std::size_t kTailBytes = 200000;
constexpr std::array<std::string_view, 5> kSlicersInGcode = {"BambuStudio", "OrcaSlicer",
                                                             "PrusaSlicer", "Cura", "Snapmaker"};

// An operating-system failure, worded as Python words an OSError.
struct FileError {
    // Not derived from std::exception: a handler must name FileError, as _parse_plain_gcode does,
    // because catching std::exception would miss it.
    std::string text;
};

FileError file_error(int error, const std::filesystem::path& path) {
    return {"[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" +
            path.string() + "'"};
}

// Up to count bytes from offset; fewer at the end of the file.
std::string read_at(int fd, off_t offset, std::size_t count, const std::filesystem::path& path) {
    // pread may return less than asked, so the loop goes on until count bytes are there or the
    // file ends. It takes an explicit offset and leaves the descriptor's position alone, so head
    // and tail reads do not disturb each other.
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got =
            ::pread(fd, bytes.data() + filled, count - filled, offset + static_cast<off_t>(filled));
        // A signal interrupted the call before it read anything; the same range is asked for
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw file_error(errno, path);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// Text as Python's text mode reads it: UTF-8 with replacement, CR LF and
// lone CR turned into LF.
std::string decode_text(std::string_view bytes) {
    std::string decoded = util::decode_utf8_replace(bytes);
    if (decoded.find('\r') == std::string::npos) return decoded;
    std::string text;
    text.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] != '\r') {
            text += decoded[i];
            continue;
        }
        text += '\n';
        // Skips the LF of a CR LF pair so that it gives one line end: "a\r\nb" becomes "a\nb",
        // while "a\r\rb" keeps two.
        if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    }
    return text;
}

// Cuts valid UTF-8 text after count characters; false when it has fewer.
bool keep_first_chars(std::string& text, std::size_t count) {
    // Steps over whole code points so the cut never splits one. Text of exactly count characters
    // gives true; "ab" gives true for 2 and false for 3, and on false the text is left unchanged.
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars < count; ++chars) {
        if (pos >= text.size()) return false;
        pos += util::code_point_at(text, pos).length;
    }
    text.resize(pos);
    return true;
}

// The first kHeadChars characters. Bytes are read in rounds until they
// decode to more characters than that: only the last character decoded from
// a cut can differ (a sequence cut short, a CR whose LF follows), and every
// character takes at most four bytes.
std::string read_head(int fd, std::uint64_t size, const std::filesystem::path& path) {
    std::string bytes;
    // A file smaller than the window is read by its size (one byte more
    // tells that it ended there), not into a buffer of the window's.
    std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(kHeadChars + 4, size + 1));
    for (;;) {
        const std::size_t before = bytes.size();
        // Only the missing bytes are read, but the text is decoded afresh from all of them, since
        // a character cut at the end of the last round is now complete.
        bytes += read_at(fd, static_cast<off_t>(before), wanted - before, path);
        std::string text = decode_text(bytes);
        // Getting fewer bytes than asked means the file ended, so the text is final however short
        // it is.
        const bool whole_file = bytes.size() < wanted;
        // One character more than the window is demanded, and the next line drops it again: that
        // extra one is the character a cut could have changed. For a shorter whole file both calls
        // leave the text as it is.
        if (whole_file || keep_first_chars(text, kHeadChars + 1)) {
            keep_first_chars(text, kHeadChars);
            return text;
        }
        // Asks for four bytes for each character still missing, one at the least, so every round
        // makes progress. If 600,004 bytes decode to 500,000 characters, 100,001 are missing and
        // wanted becomes 1,000,008.
        wanted = bytes.size() + (kHeadChars + 1 - util::utf8_length(text)) * 4;
    }
}

struct Windows {
    std::string head;
    std::optional<std::string> tail;  // none: the head holds the whole file
};

Windows read_windows(const std::filesystem::path& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw file_error(errno, path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw file_error(errno, path);
    // Opening a directory for reading succeeds, so it is turned away here with the directory error
    // before any read.
    if (S_ISDIR(info.st_mode)) throw file_error(EISDIR, path);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    Windows windows;
    windows.head = read_head(fd.get(), size, path);
    // A character takes at least one byte, so a file up to this size lies wholly in the head.
    // Above it the subtraction below cannot go under zero, since the tail is smaller than the head
    // limit. For 700,000 bytes the tail starts at 500,000, so the windows can overlap and lines
    // can be read twice.
    if (size > kHeadChars) {
        windows.tail =
            decode_text(read_at(fd.get(), static_cast<off_t>(size - kTailBytes), kTailBytes, path));
    }
    return windows;
}

// Called for the head and then for the tail with the same map, so the order of the calls decides
// which value stays.
void read_settings(std::string_view text, HeaderMap& config) {
    for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with("; ")) return;
        const std::string_view body = line.substr(2);
        if (const auto assignment = match_assignment(body)) {
            // Assignments overwrite: a key set in both windows ends with the tail's value.
            config[std::string(assignment->key)] = assignment->value;
            return;
        }
        for (const std::string_view piece : split(body, "; ")) {
            if (const auto pair = match_pair(strip(piece), ":=")) {
                // emplace keeps an existing entry, so a loose pair never replaces an assignment or
                // an earlier pair, though a later assignment can still replace it.
                config.emplace(std::string(pair->key), pair->value);
            }
        }
        // The "generated by" form is tried first; a line that merely starts with a slicer name is
        // stored whole, without its outer spaces.
        if (const auto generator = match_generated_by(body)) {
            config[std::string(kSlicerVersionLine)] = *generator;
        } else if (starts_with_slicer_name(body, kSlicersInGcode)) {
            config[std::string(kSlicerVersionLine)] = strip(body);
        }
    });
}

struct BlockSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// ";\s*thumbnail begin\s+(\d+)x(\d+)\s+(\d+)" from the start of the line.
std::optional<BlockSize> thumbnail_begin(std::string_view line) {
    constexpr std::string_view kWords = "thumbnail begin";
    if (!line.starts_with(';')) return std::nullopt;
    const std::size_t words_at = skip_spaces(line, 1);
    if (!line.substr(words_at).starts_with(kWords)) return std::nullopt;
    const std::size_t words_end = words_at + kWords.size();
    const std::size_t width_at = skip_spaces(line, words_end);
    const std::size_t width_end = skip_digits(line, width_at);
    if (width_at == words_end || width_end == width_at || width_end >= line.size() ||
        line[width_end] != 'x') {
        return std::nullopt;
    }
    const std::size_t height_end = skip_digits(line, width_end + 1);
    const std::size_t length_at = skip_spaces(line, height_end);
    if (height_end == width_end + 1 || length_at == height_end ||
        skip_digits(line, length_at) == length_at) {
        return std::nullopt;
    }
    const auto width = parse_digits(line.substr(width_at, width_end - width_at));
    const auto height = parse_digits(line.substr(width_end + 1, height_end - width_end - 1));
    if (!width || !height) return std::nullopt;
    return BlockSize{*width, *height};
}

// The largest complete thumbnail block of the text (the first of equal ones).
std::optional<std::string> largest_thumbnail(std::string_view text) {
    std::string best_text;
    // The product of two 64-bit sizes from the file may not fit in 64 bits, so area is held in
    // 128.
    __int128 best_size = 0;
    bool inside = false;
    BlockSize current;
    // Holds views into text, which must therefore outlive the scan; characters are copied only
    // when a block turns out to be the largest so far.
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) {
        if (line.find("; thumbnail begin ") != std::string_view::npos) {
            // A well-formed begin line discards the lines of a block still open. A malformed one
            // is skipped and leaves the open block as it was.
            if (const auto size = thumbnail_begin(line)) {
                current = *size;
                lines.clear();
                inside = true;
            }
            return;
        }
        if (inside && line.find("; thumbnail end") != std::string_view::npos) {
            inside = false;
            const __int128 size = static_cast<__int128>(current.width) * current.height;
            // Strictly greater, so of two equal blocks the first stays, and a block with a zero
            // side never wins against the starting 0.
            if (size > best_size) {
                best_size = size;
                best_text.clear();
                for (const std::string_view piece : lines) best_text += piece;
            }
        } else if (inside && line.starts_with("; ")) {
            lines.push_back(strip(line.substr(2)));
        }
    });
    if (best_text.empty()) return std::nullopt;
    return util::b64decode_lenient(best_text);
}

// Three sources in order: the stated total, the first M73 remaining time in the head, then
// "prediction" divided by 60. A zero from one moves on to the next.
std::int64_t plain_estimated_minutes(const HeaderMap& config, const Converters& c,
                                     std::string_view head) {
    std::int64_t minutes = hours_and_minutes(value_or(config, "total estimated time", ""));
    if (minutes == 0) {
        bool found = false;
        for_each_line(head, [&](std::string_view line) {
            // Only the first M73 match counts, as later ones state the time left further into the
            // print. A first match of 0 also ends the search and leads to "prediction".
            if (found) return;
            if (const auto remaining = m73_remaining_minutes(line)) {
                minutes = *remaining;
                found = true;
            }
        });
    }
    if (minutes != 0) return minutes;
    return floor_div(c._int("prediction", 0), 60);
}

bool is_zero(const Json& number) { return number.get<double>() == 0; }

// Unlike the archive reader's header_record, this keeps list values as they stand, without
// reducing them to the first entry.
Json plain_record(const HeaderMap& config, std::string_view head) {
    const Converters c(config, Converters::Set::plain);
    OwnValues own;
    own.filament_type = c._str("filament_type");
    own.filament_vendor = c._str("filament_vendor");
    own.filament_profile = before_at(c._str("filament_settings_id"));
    own.filament_color = c._str("filament_colour");
    own.filament_weight_g = c._float("total filament weight [g]");
    // The second weight key is consulted only when the first is missing or zero.
    if (is_zero(own.filament_weight_g)) own.filament_weight_g = c._float("total filament used [g]");
    own.estimated_time_min = plain_estimated_minutes(config, c, head);
    own.filament_id = c._str("filament_ids");
    Json meta = settings_record(config, c, own);
    const FilamentColor resolved = _resolve_filament_color(own.filament_id, own.filament_color);
    // Without a hex from the lookup, the colour that settings_record wrote stays.
    if (!resolved.hex.empty()) meta["filament_color"] = resolved.hex;
    meta["filament_color_name"] = resolved.name;
    meta["filament_tray_id"] = own.filament_id;
    return meta;
}

}  // namespace

GcodeParse _parse_plain_gcode(const std::filesystem::path& filepath) {
    // Declared outside the try block because the head is still needed after it, for the M73 time
    // and the thumbnails, which are not looked for in the tail.
    Windows windows;
    try {
        windows = read_windows(filepath);
    } catch (const FileError& error) {
        core::tee::write_stderr_line("  ⚠ Plain GCode parse error: " + error.text);
        return {};
    }
    HeaderMap config;
    read_settings(windows.head, config);
    // Must follow the head, so that the tail's assignments take precedence while the head's loose
    // pairs stay.
    if (windows.tail) read_settings(*windows.tail, config);
    GcodeParse result;
    result.meta = plain_record(config, windows.head);
    result.picture = largest_thumbnail(windows.head);
    return result;
}

}  // namespace routes::prints
