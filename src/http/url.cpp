/*
 * Splits request targets into their parts and decodes them. A target goes through query_of_target
 * and then parse_query, which cuts at the separators before it decodes, so an encoded "&" or "="
 * stays part of its value. Views returned by query_of_target point into the caller's text and live
 * no longer than it.
 */
#include "http/url.h"

namespace http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie within the text: "%41" becomes "A", while "%4" and "%zz" are copied
        // character by character.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        if (!part.empty()) {
            // The first "=" divides the pair: "a=b=c" gives ("a", "b=c").
            const std::size_t eq = part.find('=');
            pairs.emplace_back(percent_decode(part.substr(0, eq), true),
                               eq == std::string_view::npos
                                   ? std::string()
                                   : percent_decode(part.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string_view query_of_target(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    // A fragment is cut off: "/p?x=1#top" gives "x=1".
    const std::size_t hash = query.find('#');
    return query.substr(0, hash);
}

}  // namespace http
