/*
 * Converts standard clock readings to fractional seconds, keeping no state.
 */
#include "util/clock.h"

#include <chrono>

namespace util {

double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
    using namespace std::chrono;
    // Never runs backwards, even when the system time is changed.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace util
