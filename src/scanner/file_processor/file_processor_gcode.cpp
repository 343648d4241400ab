// G-code files: the largest PNG of the "; thumbnail begin" blocks of a plain
// G-code file, and the plate or slicer picture of a sliced 3MF archive.

#include <cctype>
#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <vector>

#include "core/threemf_embed.h"
#include "core/zip_archive.h"
#include "scanner/file_processor/file_processor_branch.h"
#include "scanner/logging.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace scanner::file_processor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBeginPrefix = "; thumbnail begin ";
constexpr std::string_view kEndLine = "; thumbnail end";

// Slicer pictures of a sliced 3MF archive, in the order they are tried.
constexpr std::string_view kSlicerPictures[] = {
    "Metadata/plate_1.png",
    "Auxiliaries/.thumbnails/thumbnail_3mf.png",
    "Auxiliaries/.thumbnails/thumbnail_middle.png",
    "Metadata/top_1.png",
};
constexpr std::size_t kMinSlicerPictureBytes = 101;

// Lines of a text file with LF, CR LF or CR endings, bytes that are no valid
// UTF-8 dropped.
class TextLines {
  public:
    explicit TextLines(const fs::path& path) : in_(path, std::ios::binary) {}
    bool is_open() const { return in_.is_open(); }

    bool next(std::string& line) {
        if (pending_.empty() && !read_pieces()) return false;
        line = drop_invalid_utf8(pending_.front());
        pending_.pop_front();
        return true;
    }

  private:
    static std::string drop_invalid_utf8(const std::string& raw) {
        if (util::is_valid_utf8(raw)) return raw;
        std::string kept;
        for (std::size_t pos = 0; pos < raw.size();) {
            const auto step = util::next_code_point(raw, pos);
            if (step.valid) kept.append(raw, pos, step.length);
            pos += step.length;
        }
        return kept;
    }

    // One LF-ended piece of the file, split at CR: a CR alone ends a line too,
    // and the CR of a CR LF ending leaves no empty line behind.
    bool read_pieces() {
        std::string raw;
        if (!std::getline(in_, raw)) return false;
        std::size_t start = 0;
        for (std::size_t cr = raw.find('\r'); cr != std::string::npos; cr = raw.find('\r', start)) {
            pending_.push_back(raw.substr(start, cr - start));
            start = cr + 1;
        }
        if (start < raw.size() || start == 0) pending_.push_back(raw.substr(start));
        return true;
    }

    std::ifstream in_;
    std::deque<std::string> pending_;
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        if (pos > start) words.emplace_back(text.substr(start, pos - start));
    }
    return words;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A decimal integer as the begin line writes it: optional blanks and sign,
// digits with single "_" between them.
std::optional<std::int64_t> parse_int(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
    std::int64_t value = 0;
    char previous = 0;
    for (const char c : text) {
        if (c == '_') {
            if (previous == '_') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
            value = value * 10 + (c - '0');
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    return negative ? -value : value;
}

// Pixels a begin line declares with its WIDTHxHEIGHT word; 0 when it cannot
// be read.
std::int64_t declared_pixels(const std::string& size_word) {
    const auto x = size_word.find('x');
    if (x == std::string::npos) return 0;
    const std::string_view rest = std::string_view(size_word).substr(x + 1);
    const auto width = parse_int(std::string_view(size_word).substr(0, x));
    const auto height = parse_int(rest.substr(0, rest.find('x')));
    if (!width || !height) return 0;
    return *width * *height;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
}

bool write_found_picture(branch_state& state, const std::optional<std::string>& bytes,
                         const char* what) {
    if (!bytes) return false;
    state.write_thumbnail(state.thumb_path, *bytes);
    state.thumb_ok = true;
    logging::_print("  │ GCODE: " + state.file_name + " — " + what);
    return true;
}

// The picture of the newest print stored in the archive's own print data.
// Every failure only means the slicer pictures are tried.
void take_plate_preview(branch_state& state) {
    try {
        const auto preview = core::threemf_embed::extract_plate_preview(state.file_path);
        if (!preview || preview->empty()) return;
        write_found_picture(state, png_thumbnail_bytes(*preview), "Plate-Preview extrahiert");
    } catch (const std::exception&) {
        // Any trouble with the stored print data: the slicer pictures follow.
    }
}

}  // namespace

std::optional<std::string> _extract_gcode_thumbnail(const fs::path& file_path) {
    std::optional<std::string> best;
    std::int64_t best_pixels = 0;
    try {
        TextLines lines(file_path);
        if (!lines.is_open()) return best;
        bool in_block = false;
        std::int64_t pixels = 0;
        std::vector<std::string> pieces;
        std::string line;
        while (lines.next(line)) {
            if (!in_block) {
                if (line.starts_with(kBeginPrefix)) {
                    const auto words = split_words(line);
                    if (words.size() < 4) continue;
                    pixels = declared_pixels(words[3]);
                    pieces.clear();
                    in_block = true;
                } else if (!line.empty() && line.front() != ';') {
                    break;  // the first command: the comment header is over
                }
                continue;
            }
            if (trim(line) == kEndLine) {
                if (!pieces.empty() && pixels > best_pixels) {
                    const auto decoded = util::b64decode_lenient(join(pieces));
                    if (decoded && has_png_signature(*decoded)) {
                        best = *decoded;
                        best_pixels = pixels;
                    }
                }
                in_block = false;
            } else if (line.starts_with("; ")) {
                pieces.push_back(line.substr(2));
            }
        }
    } catch (const std::exception&) {
        // A picture found before the failure still counts.
    }
    return best;
}

std::optional<std::string> _extract_gcode_3mf_thumbnail(const fs::path& file_path) {
    using core::zip_archive::Failure;
    try {
        const core::zip_archive::ZipReader archive(file_path);
        for (const auto name : kSlicerPictures) {
            const auto index = archive.find(name);
            if (!index || archive.recorded_size(*index) > kMaxPreviewBytes) continue;
            const std::string data = archive.read(*index, kMaxPreviewBytes);
            if (data.size() < kMinSlicerPictureBytes) continue;
            if (auto png = png_thumbnail_bytes(data)) return png;
        }
    } catch (const core::zip_archive::ZipError& error) {
        if (error.failure() == Failure::undecodable) throw;
    }
    return std::nullopt;
}

void process_gcode(branch_state& state) {
    state.t_parse_start = util::monotonic_seconds();
    state.meta = _GCODE_DEFAULT_META;
    state.t_parse_end = util::monotonic_seconds();
    state.t_thumb_start = util::monotonic_seconds();

    if (util::ascii_lower(state.file_name).ends_with(".gcode.3mf")) {
        take_plate_preview(state);
        if (!state.thumb_ok) {
            write_found_picture(state, _extract_gcode_3mf_thumbnail(state.file_path),
                                "Slicer-Thumbnail extrahiert");
        }
    } else {
        write_found_picture(state, _extract_gcode_thumbnail(state.file_path),
                            "Thumbnail extrahiert");
    }
    if (!state.thumb_ok) {
        logging::_print("  │ GCODE: " + state.file_name + " — indexiert (kein Thumbnail)");
    }
    state.t_thumb_end = util::monotonic_seconds();
}

}  // namespace scanner::file_processor
