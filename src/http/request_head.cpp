/*
 * Works on the raw bytes of a request's head and of a finished answer. head_end tells where a head
 * stops; parse_head and head_without_query then take that complete head, and both cut its first
 * line with request_line. wire_answer goes the other way, from a Response to bytes. No state is
 * kept between calls.
 */
#include "http/request_head.h"

#include <httplib.h>

#include "http/error_envelope.h"
#include "http/url.h"
#include "util/unicode_class.h"

namespace http {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

// With from = 10 the search starts at 7, so a blank line whose first three bytes were already
// searched is still found.
std::size_t head_end(std::string_view bytes, std::size_t from) {
    // The end may straddle what was searched before.
    const std::size_t start = from >= kHeadEnd.size() ? from - (kHeadEnd.size() - 1) : 0;
    const std::size_t at = bytes.find(kHeadEnd, start);
    // The offset counts the four end bytes: a 14-byte request line with no headers gives 18.
    return at == std::string_view::npos ? at : at + kHeadEnd.size();
}

std::string_view request_line(std::string_view bytes) {
    const std::size_t end = bytes.find(kLineEnd);
    return end == std::string_view::npos ? std::string_view() : bytes.substr(0, end);
}

std::optional<httplib::Request> parse_head(std::string_view head) {
    const std::string_view line = request_line(head);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // An unfinished line comes back empty and stops here too, so the substr that skips line and
    // line end below stays within head.
    if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
    httplib::Request req;
    req.method = std::string(line.substr(0, first_space));
    req.target = std::string(line.substr(first_space + 1, last_space - first_space - 1));
    req.version = std::string(line.substr(last_space + 1));
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
    req.path = percent_decode(req.target.substr(0, req.target.find('?')), false);
    std::string_view rest = head.substr(line.size() + kLineEnd.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find(kLineEnd);
        const std::string_view header = rest.substr(0, end);
        const std::size_t colon = header.find(':');
        // Lines without a colon are skipped, among them the empty one that closes the head.
        if (colon != std::string_view::npos) {
            req.headers.emplace(std::string(header.substr(0, colon)),
                                std::string(util::strip_unicode_space(header.substr(colon + 1))));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + kLineEnd.size());
    }
    return req;
}

std::string head_without_query(std::string_view head) {
    const std::string_view line = request_line(head);
    const std::size_t question = line.find('?');
    if (question == std::string_view::npos) return std::string(head);
    // The tail starts at the last space, which keeps the gap before the version. The line must
    // therefore contain a space.
    const std::size_t version = line.rfind(' ');
    return std::string(line.substr(0, question)) + std::string(line.substr(version)) +
           std::string(head.substr(line.size()));
}

std::string wire_answer(const Response& answer) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status()) + " " +
                      std::string(reason_phrase(answer.status())) + "\r\n";
    if (!answer.media_type().empty()) out += "Content-Type: " + answer.media_type() + "\r\n";
    for (const auto& [name, value] : answer.headers()) out += name + ": " + value + "\r\n";
    // The length is taken from the body held in memory, and is written as 0 when that is empty.
    out += "Content-Length: " + std::to_string(answer.body().size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + answer.body();
}

}  // namespace http
