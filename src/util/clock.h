// The two clocks as seconds in a double: wall-clock time since the epoch for
// stored and shown times, and the monotonic clock for durations and rates.
#pragma once

namespace util {

// Seconds since the epoch (Python's time.time()).
double epoch_seconds();

// Seconds of the monotonic clock from an arbitrary origin (Python's
// time.monotonic()); only differences mean anything.
double monotonic_seconds();

}  // namespace util
