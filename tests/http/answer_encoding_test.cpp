/*
 * Pins two decisions about compressing answers: whether a given client gets gzip, from its
 * Accept-Encoding header and peer address, and which content types are worth compressing. Both are
 * tables of inputs run through one function each.
 */
#include "http/answer_encoding.h"

#include <gtest/gtest.h>

namespace {

using http::AnswerEncoding;

TEST(AnswerEncoding, GzipOnlyForOtherMachinesThatAcceptIt) {
    // Loopback peers get none whatever they accept, including IPv4 loopback written as a mapped
    // IPv6 address. An entry naming gzip outranks the wildcard in either order: "gzip;q=0, *"
    // gives none, "gzip, *;q=0" gives gzip. A weight that does not parse counts as a refusal.
    const struct {
        const char* accept_encoding;
        const char* peer;
        AnswerEncoding expected;
    } cases[] = {
        {"gzip, deflate, br", "127.0.0.1", AnswerEncoding::none},
        {"gzip, deflate, br", "::1", AnswerEncoding::none},
        {"gzip, deflate, br", "::ffff:127.0.0.1", AnswerEncoding::none},
        {"gzip, deflate, br", "192.168.1.20", AnswerEncoding::gzip},
        {"GZIP", "192.168.1.20", AnswerEncoding::gzip},
        {"x-gzip", "192.168.1.20", AnswerEncoding::gzip},
        {"br", "192.168.1.20", AnswerEncoding::none},
        {"", "192.168.1.20", AnswerEncoding::none},
        {"identity", "192.168.1.20", AnswerEncoding::none},
        {"gzip;q=0", "192.168.1.20", AnswerEncoding::none},
        {"gzip ; q=0.0, br", "192.168.1.20", AnswerEncoding::none},
        {"gzip;q=0.5", "192.168.1.20", AnswerEncoding::gzip},
        {"gzip;q=abc", "192.168.1.20", AnswerEncoding::none},
        {"*", "192.168.1.20", AnswerEncoding::gzip},
        {"*;q=0", "192.168.1.20", AnswerEncoding::none},
        {"gzip;q=0, *", "192.168.1.20", AnswerEncoding::none},
        {"gzip, *;q=0", "192.168.1.20", AnswerEncoding::gzip},
        {"gzipped, br", "192.168.1.20", AnswerEncoding::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::answer_encoding(c.accept_encoding, c.peer), c.expected)
            << c.accept_encoding << " from " << c.peer;
    }
}

TEST(AnswerEncoding, CompressibleTypesAreTheLibrarys) {
    // Parameters are not simply cut off: text/html passes with a charset, but application/json
    // with x=1 does not. The event stream is excluded although it is text.
    const struct {
        const char* type;
        bool compressible;
    } cases[] = {
        {"application/json", true},
        {"text/html; charset=utf-8", true},
        {"text/css", true},
        {"application/javascript", true},
        {"image/svg+xml", true},
        {"text/event-stream", false},
        {"image/png", false},
        {"application/octet-stream", false},
        {"application/json; x=1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::compressible_type(c.type), c.compressible) << c.type;
    }
}

}  // namespace
