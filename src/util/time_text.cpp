/*
 * Formats system clock times as local text through localtime_r, which fills the caller's own tm
 * rather than a shared one. The two "now" functions pass their time to local_iso_time, while
 * local_log_time has a layout of its own.
 */
#include "util/time_text.h"

#include <cstdio>
#include <ctime>

namespace util {

std::string local_iso_time(std::chrono::system_clock::time_point when) {
    using std::chrono::microseconds;
    // Whole seconds rounded down, so a time before 1970 keeps a positive
    // microsecond part, as Python's datetime does.
    const auto since_epoch = std::chrono::floor<microseconds>(when.time_since_epoch());
    // A tenth of a second before 1970 is -100000 microseconds: floor gives second -1 with 900000
    // left over, where truncation would leave a negative rest.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros = (since_epoch - seconds).count();
    const std::time_t whole = seconds.count();

    std::tm local{};
    localtime_r(&whole, &local);
    char text[64];
    int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (micros != 0) {
        // Padded to six digits, so 5000 microseconds read ".005000".
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                ".%06lld", static_cast<long long>(micros));
    }
    return std::string(text, static_cast<std::size_t>(length));
}

std::string local_iso_now() { return local_iso_time(std::chrono::system_clock::now()); }

std::string local_iso_now_seconds() {
    // Cutting to the second first leaves zero microseconds, so no fraction is written.
    return local_iso_time(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string local_log_time(std::chrono::system_clock::time_point when) {
    const std::time_t whole = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&whole, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace util
