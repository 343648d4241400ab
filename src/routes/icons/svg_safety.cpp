#include "routes/icons/svg_safety.h"

#include <string>

#include "util/unicode_class.h"

namespace routes::icons {

namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether "on", one or more letters, blanks and "=" start at pos; end is set
// past the letters. Every "on" inside those letters ends with them and so
// has the same answer: the caller goes on from end.
bool event_handler_at(std::string_view lower, std::size_t pos, std::size_t& end) {
    end = pos + 2;
    while (end < lower.size() && is_lower_letter(lower[end])) ++end;
    if (end == pos + 2) return false;
    std::size_t next = end;
    while (next < lower.size() && is_blank(lower[next])) ++next;
    return next < lower.size() && lower[next] == '=';
}

}  // namespace

bool has_unsafe_content(std::string_view text) {
    const std::string lower = util::ascii_lower(text);
    if (lower.find("<script") != std::string::npos) return true;
    if (lower.find("javascript:") != std::string::npos) return true;
    for (std::size_t pos = lower.find("on"); pos != std::string::npos;) {
        std::size_t end = 0;
        if (event_handler_at(lower, pos, end)) return true;
        pos = lower.find("on", end == pos + 2 ? pos + 1 : end - 1);
    }
    return false;
}

}  // namespace routes::icons
