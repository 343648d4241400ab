// Server-sent events: the text blocks of an event stream. A stream route
// answers Response::events(producer); the producer writes these blocks and
// waits between them with StreamWriter::wait, which ends early when the
// client goes away.
//
//   return http::Response::events([](http::StreamWriter& out) {
//       if (!out.write(http::event_comment(std::string(2048, ' ')))) return;
//       while (out.wait(std::chrono::milliseconds(300))) {
//           if (!out.write(http::event_data(next_entry_json()))) return;
//       }
//   });
#pragma once

#include <string>
#include <string_view>

namespace http {

// "data: <line>\n" for each line of data, then "\n".
std::string event_data(std::string_view data);
// The same with an event name and/or id before the data (empty ones are left out).
std::string event_block(std::string_view data, std::string_view event, std::string_view id);
// ": <text>\n\n", a comment the browser ignores (keep-alives, padding).
std::string event_comment(std::string_view text);

}  // namespace http
