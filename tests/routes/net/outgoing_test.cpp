/*
 * Checks how long an outgoing request may take, computed from its body size and the largest answer
 * it accepts. Requests are filled in by hand and go straight to the calculation.
 */
#include "routes/net/outgoing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using routes::net::OutgoingRequest;

// A total of 0 names no limit, so the sizes decide.
OutgoingRequest sized(std::size_t body_bytes, std::size_t answer_bytes, long total = 0) {
    OutgoingRequest request;
    request.body.assign(body_bytes, 'x');
    request.max_answer_bytes = answer_bytes;
    request.total_timeout_seconds = total;
    return request;
}

// 1 MiB/s plus 30 s, at most six hours, unless the caller names a limit.
TEST(TotalTimeLimit, FitsTheRequestsSize) {
    // Both directions count: 200 MiB sent plus 1 MiB received is 201 s, and 30 s more gives 231.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        const char* name;
        OutgoingRequest request;
        long seconds;
    } cases[] = {
        {"small", sized(0, 0), 30},
        {"200 MiB bundle, 1 MiB answer", sized(200 * kMiB, kMiB), 231},
        {"1 GiB download", sized(0, 1024 * kMiB), 1054},
        {"unbounded answer", sized(0, std::numeric_limits<std::size_t>::max()), 6 * 60 * 60},
        {"named by the caller", sized(200 * kMiB, kMiB, 5), 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routes::net::total_time_limit(c.request), c.seconds) << c.name;
}

}  // namespace
