// Local times as text in the form of Python's datetime.now().isoformat().
#pragma once

#include <chrono>
#include <string>

namespace util {

// "2026-12-17T10:08:39.123456", or "2026-12-17T10:08:39" when the
// microseconds are zero; local time zone, no offset.
std::string local_iso_time(std::chrono::system_clock::time_point when);
std::string local_iso_now();
// The same to the whole second: "2026-12-17T10:08:39".
std::string local_iso_now_seconds();

// "2026-12-17 10:08:39": the local time to the second, as log lines show it.
std::string local_log_time(std::chrono::system_clock::time_point when);

}  // namespace util
