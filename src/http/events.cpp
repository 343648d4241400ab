/*
 * Formats server-sent event blocks as plain strings; event_data is event_block with neither name
 * nor id.
 */
#include "http/events.h"

namespace http {

std::string event_data(std::string_view data) { return event_block(data, {}, {}); }

std::string event_block(std::string_view data, std::string_view event, std::string_view id) {
    std::string out;
    if (!event.empty()) out.append("event: ").append(event).append("\n");
    if (!id.empty()) out.append("id: ").append(id).append("\n");
    // Runs at least once, so empty data still gives one data line; "a\nb" gives "data: a\ndata:
    // b\n".
    while (true) {
        const std::size_t newline = data.find('\n');
        out.append("data: ").append(data.substr(0, newline)).append("\n");
        if (newline == std::string_view::npos) break;
        data.remove_prefix(newline + 1);
    }
    out += '\n';
    return out;
}

std::string event_comment(std::string_view text) {
    std::string out = ": ";
    out.append(text).append("\n\n");
    return out;
}

}  // namespace http
