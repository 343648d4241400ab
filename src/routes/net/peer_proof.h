// How an installation proves that it holds an access token without sending
// it: the sender hands it a fresh random challenge, it answers an HMAC-SHA256
// under its token over the challenge and the address the connection was made
// to, and the sender, knowing the token and the address it contacted,
// computes the same. A relay that passes the challenge on to the real
// installation gets a proof for the installation's own address, not for the
// relay's.
#pragma once

#include <string>
#include <string_view>

namespace routes::net {

// The proof's hexadecimal text; empty for an empty token (nothing to prove).
std::string installation_proof(std::string_view token, std::string_view challenge,
                               std::string_view contacted_address);

// "host:port" as both sides write it: the host lower-cased, an IPv4-mapped
// IPv6 address as its IPv4 form, another IPv6 address in brackets.
std::string contacted_address(std::string_view host, std::string_view port);

// A challenge this module accepts: 32 to 128 lower-case hexadecimal digits.
bool is_challenge(std::string_view text);

}  // namespace routes::net
