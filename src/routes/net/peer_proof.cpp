/*
 * Builds the text by which two sides compare a shared token: an HMAC-SHA256 keyed with the token
 * over the purpose, the challenge and the contacted address, each on its own line.
 * contacted_address brings host and port into one spelling, so that both sides feed equal bytes
 * into the hash. installation_proof does not check the challenge itself; is_challenge is there for
 * its callers.
 */
#include "routes/net/peer_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

#include "util/unicode_class.h"

namespace routes::net {

namespace {

// Binds the proof to its purpose: no other HMAC under the token reads the same.
constexpr std::string_view kProofPurpose = "brimlow-installation-proof-1";

std::string lower_hex(const unsigned char* bytes, unsigned length) {
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace

std::string installation_proof(std::string_view token, std::string_view challenge,
                               std::string_view contacted_address) {
    if (token.empty()) return {};
    std::string message(kProofPurpose);
    message.append("\n").append(challenge).append("\n").append(contacted_address);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // SHA-256 fills 32 bytes, so the proof has 64 digits; a failed HMAC gives the same empty text
    // as an empty token.
    if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &length))
        return {};
    return lower_hex(digest, length);
}

std::string contacted_address(std::string_view host, std::string_view port) {
    std::string name = util::ascii_lower(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    constexpr std::string_view kMapped = "::ffff:";
    // The dot is required: a mapped address written in hexadecimal groups keeps its prefix and
    // gets brackets below.
    if (name.starts_with(kMapped) && name.find('.') != std::string::npos)
        name.erase(0, kMapped.size());
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return name + ":" + std::string(port);
}

bool is_challenge(std::string_view text) {
    return text.size() >= 32 && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace routes::net
