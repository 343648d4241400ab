/*
 * Builds the answer for an open regular file and fits it to the request's range and conditional
 * headers. file_answer reads size and modification time from the descriptor and keeps them, with
 * the ETag and date text made from them, in a shared OpenFile. apply_byte_range and not_modified
 * compare the request with those stored strings and do not stat the file again.
 */
#include "http/file_answer.h"

#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "util/unicode_class.h"

namespace http {

namespace {

std::string http_date(time_t seconds) {
    struct tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// A decimal number that fills the whole text.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "12x" fails on end, while a
    // value beyond 64 bits fails on ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A default ByteRange means a well-formed range that the file cannot satisfy (416), unlike
// nullopt, which means the header is ignored.
struct ByteRange {
    bool satisfiable = false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One range of "bytes=..." against a file of size bytes; nothing when the
// header is not one well-formed byte range (the whole file is sent then).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
    header = util::strip_unicode_space(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size() || ::strncasecmp(header.data(), kUnit.data(), kUnit.size()))
        return std::nullopt;
    const std::string_view spec = util::strip_unicode_space(header.substr(kUnit.size()));
    const std::size_t dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view from = util::strip_unicode_space(spec.substr(0, dash));
    const std::string_view to = util::strip_unicode_space(spec.substr(dash + 1));
    if (from.empty()) {  // the last n bytes
        const auto count = whole_number(to);
        if (!count) return std::nullopt;
        // Leaving here for an empty file also keeps size - 1 below from wrapping around.
        if (*count == 0 || size == 0) return ByteRange{};
        // For 1000 bytes, "-200" gives 800 to 999; "-5000" is cut to the size and gives 0 to 999.
        return ByteRange{true, size - std::min(*count, size), size - 1};
    }
    const auto first = whole_number(from);
    // An open end counts as the largest number and is cut to the last byte below: "500-" of 1000
    // bytes gives 500 to 999.
    const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : whole_number(to);
    if (!first || !last || *last < *first) return std::nullopt;
    if (*first >= size) return ByteRange{};
    return ByteRange{true, *first, std::min(*last, size - 1)};
}

}  // namespace

void apply_byte_range(Response& answer, const std::string& range, const std::string& if_range) {
    if (answer.kind() != Response::Kind::file || answer.status() != 200 || range.empty()) return;
    const Response::OpenFile& file = *answer.open_file();
    // Either validator may stand in If-Range, and the text must match exactly; otherwise the whole
    // file stays the answer.
    if (!if_range.empty() && if_range != file.etag && if_range != file.last_modified) return;
    const auto parsed = parse_byte_range(range, file.size);
    if (!parsed) return;
    const std::string size = std::to_string(file.size);
    if (!parsed->satisfiable) {
        Response refused = Response::empty(416);
        refused.set_header("Content-Range", "bytes */" + size);
        // The file answer is replaced whole, so file may dangle from here on; the size was copied
        // to text before.
        answer = std::move(refused);
        return;
    }
    answer.set_status(206);
    answer.set_header("Content-Range", "bytes " + std::to_string(parsed->first) + "-" +
                                           std::to_string(parsed->last) + "/" + size);
    // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
    answer.set_file_range(parsed->first, parsed->last - parsed->first + 1);
}

Response file_answer(platform::UniqueFd fd, std::string media_type, FileOptions options) {
    struct stat st {};
    // Checks the open descriptor, not a path, so the file examined is the one that gets sent.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw HttpError(404, std::string("Not Found"));
    }
    auto file = std::make_shared<Response::OpenFile>();
    file->fd = std::move(fd);
    file->size = static_cast<std::uint64_t>(st.st_size);
    // Nanoseconds let the ETag tell apart two changes within one second, which the Last-Modified
    // text cannot.
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", mtime_ns,
                  static_cast<unsigned long long>(file->size));
    file->etag = etag;
    file->last_modified = http_date(st.st_mtim.tv_sec);
    Response r = Response::from_open_file(file, std::move(media_type));
    r.set_header("ETag", file->etag);
    r.set_header("Last-Modified", file->last_modified);
    r.set_header("Accept-Ranges", "bytes");
    if (options.download_name) {
        r.set_header("Content-Disposition", content_disposition(*options.download_name));
    }
    return r;
}

std::string content_disposition(const std::string& download_name) {
    std::string quoted;
    for (unsigned char c : download_name) {
        if (is_unreserved(c) || c == '/') {
            quoted += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            quoted += hex;
        }
    }
    // An unchanged name holds no quote or backslash, so it can stand between quotes; "a b.txt"
    // became "a%20b.txt" and takes the encoded form.
    if (quoted == download_name) {
        return "attachment; filename=\"" + download_name + "\"";
    }
    return "attachment; filename*=utf-8''" + quoted;
}

bool not_modified(const Response::OpenFile& file, const std::string& if_none_match,
                  const std::string& if_modified_since) {
    // If-None-Match decides alone when present: with no matching tag the result is false, whatever
    // If-Modified-Since says.
    if (!if_none_match.empty()) {
        if (if_none_match == "*") return true;
        std::size_t pos = 0;
        while (pos < if_none_match.size()) {
            std::size_t comma = if_none_match.find(',', pos);
            if (comma == std::string::npos) comma = if_none_match.size();
            std::string tag = if_none_match.substr(pos, comma - pos);
            while (!tag.empty() && tag.front() == ' ') tag.erase(0, 1);
            while (!tag.empty() && tag.back() == ' ') tag.pop_back();
            // Weak tags match too: W/"a-b" is compared as "a-b", quotes included, as the stored
            // ETag has them.
            if (tag.starts_with("W/")) tag.erase(0, 2);
            if (tag == file.etag) return true;
            pos = comma + 1;
        }
        return false;
    }
    return !if_modified_since.empty() && if_modified_since == file.last_modified;
}

}  // namespace http
