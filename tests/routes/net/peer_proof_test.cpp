/*
 * Pins the proof with which one installation shows another that it holds the shared token, along
 * with the two inputs that go into it. The address is first brought to one spelling, and the
 * challenge has its own format check. A fixed digest holds the message layout in place, so a
 * change to it on one side shows up here.
 */
#include "routes/net/peer_proof.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using routes::net::contacted_address;
using routes::net::installation_proof;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kChallenge(32, 'a');

TEST(InstallationProof, IsTheHmacOfChallengeAndAddressUnderTheToken) {
    // Python: hmac.new(token, b"brimlow-installation-proof-1\n" + challenge + b"\n" + address,
    // sha256)
    EXPECT_EQ(installation_proof(kToken, kChallenge, "192.168.1.1:8776"),
              "aa9e3425cfef8aae70574d39d2b6f1931238bcd953eb6130c27abdd906ac06ac");
    // The proof serves as the baseline below, where token, challenge, host and port are changed
    // one at a time.
    const std::string proof = installation_proof(kToken, kChallenge, "192.168.1.1:8776");
    EXPECT_NE(installation_proof("other", kChallenge, "192.168.1.1:8776"), proof);
    EXPECT_NE(installation_proof(kToken, std::string(32, 'b'), "192.168.1.1:8776"), proof);
    EXPECT_NE(installation_proof(kToken, kChallenge, "192.168.1.2:8776"), proof);
    EXPECT_NE(installation_proof(kToken, kChallenge, "192.168.1.1:8777"), proof);
    EXPECT_EQ(installation_proof("", kChallenge, "192.168.1.1:8776"), "");
}

// The address is part of the signed text, so a different letter case or missing brackets would
// give the two sides different proofs.
TEST(InstallationProof, BothSidesWriteTheAddressAlike) {
    const struct {
        const char* host;
        const char* written;
    } cases[] = {
        {"192.168.1.1", "192.168.1.1:8776"},
        {"::ffff:192.168.1.1", "192.168.1.1:8776"},  // a dual-stack socket's IPv4 peer
        {"[FE80::1]", "[fe80::1]:8776"},             // as a URL writes it
        {"fe80::1", "[fe80::1]:8776"},               // as a socket reports it
        {"NAS.local", "nas.local:8776"},
    };
    for (const auto& c : cases) EXPECT_EQ(contacted_address(c.host, "8776"), c.written) << c.host;
}

// The bounds are 32 and 128 characters, tested on both sides. The text ending in g has a valid
// length, so its last character alone rules it out.
TEST(InstallationProof, AChallengeIsLowerCaseHexOfBoundedLength) {
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {std::string(32, 'f'), true},
        {std::string(128, '0'), true},
        {std::string(31, 'f'), false},
        {std::string(129, '0'), false},
        {std::string(32, 'F'), false},
        {std::string(31, 'a') + "g", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(routes::net::is_challenge(c.text), c.accepted) << c.text;
}

}  // namespace
