/*
 * Picks gzip or no compression for one answer from the peer's address and its Accept-Encoding
 * value, and tells which content types may be compressed. A loopback peer is settled before the
 * header is looked at. For others the header is split at commas and each element at semicolons,
 * and the weight this yields for gzip decides. Nothing is kept between calls.
 */
#include "http/answer_encoding.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "http/access.h"
#include "util/unicode_class.h"

namespace http {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The weight of one "coding;q=x" element: 1 without q, 0 for a q that is no number.
double coding_weight(std::string_view parameters) {
    while (!parameters.empty()) {
        const auto semicolon = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, semicolon));
        // Without the npos case the + 1 would wrap to 0 and the loop would read the same text
        // forever.
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        if (util::ascii_lower(parameter.substr(0, 2)) != "q=") continue;
        // strtod needs a terminated string, which a view does not promise, so at most 16
        // characters are copied.
        const std::string value(trimmed(parameter.substr(2)).substr(0, 16));
        char* end = nullptr;
        const double q = std::strtod(value.c_str(), &end);
        // The number must fill the whole value: "0.5" gives 0.5, but "0.5x" or an empty value
        // gives 0, which rules the coding out.
        return end != value.c_str() && *end == '\0' ? q : 0.0;
    }
    return 1.0;
}

// The weight the header gives gzip: its own element's, else that of "*",
// else none.
std::optional<double> gzip_weight(std::string_view accept_encoding) {
    std::optional<double> named, any;
    while (!accept_encoding.empty()) {
        const auto comma = accept_encoding.find(',');
        const std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view()
                                                          : accept_encoding.substr(comma + 1);
        const auto semicolon = element.find(';');
        const std::string_view coding = trimmed(element.substr(0, semicolon));
        const std::string_view parameters = semicolon == std::string_view::npos
                                                ? std::string_view()
                                                : element.substr(semicolon + 1);
        const std::string name = util::ascii_lower(coding);
        if (name == "gzip" || name == "x-gzip") {
            named = coding_weight(parameters);
        } else if (coding == "*") {
            any = coding_weight(parameters);
        }
    }
    // An explicit entry wins wherever it stands: "gzip;q=0, *" gives 0 although "*" weighs 1,
    // while "br, *;q=0.5" gives 0.5.
    return named ? named : any;
}

}  // namespace

AnswerEncoding answer_encoding(std::string_view accept_encoding, std::string_view peer_address) {
    if (is_loopback_address(peer_address)) return AnswerEncoding::none;
    const auto weight = gzip_weight(accept_encoding);
    return weight && *weight > 0 ? AnswerEncoding::gzip : AnswerEncoding::none;
}

bool compressible_type(std::string_view type) {
    if (type.substr(0, 5) == "text/") return type != "text/event-stream";
    return type == "application/json" || type == "application/javascript" ||
           type == "image/svg+xml" || type == "application/xml" || type == "application/xhtml+xml";
}

}  // namespace http
