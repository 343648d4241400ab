/*
 * Checks that a request target keeps its text for logging except for the value of each token
 * parameter, which becomes three asterisks.
 */
#include "http/access.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggableTarget, HidesEveryTokenParameterAndKeepsTheRest) {
    // Names match whole and after percent-decoding: %74oken is token, xtoken is not. Without an
    // equals sign there is no value to mask.
    const struct {
        const char* target;
        const char* logged;
    } cases[] = {
        {"/api/files/page?search=nut&limit=5", "/api/files/page?search=nut&limit=5"},
        {"/?token=0123456789abcdef", "/?token=***"},
        {"/debug?a=1&token=secret&b=2", "/debug?a=1&token=***&b=2"},
        {"/?token=one&token=two", "/?token=***&token=***"},
        {"/?xtoken=1&%74oken=secret", "/?xtoken=1&%74oken=***"},
        {"/?token", "/?token"},
        {"/plain", "/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(http::loggable_target(c.target), c.logged);
    }
}

}  // namespace
