// Reaching another installation (the peer): the address the user gave, with
// the peer's access token taken out of it, the list of base URLs to try
// (the address, then the same address through the default gateway, which is
// sent nothing before it has proved that it holds the token), request
// URLs with the route's path appended to the address's path, and the
// remote-hashes route that fetches the content hashes of the peer's library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/net/outgoing.h"

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

// The parts of a URL as they were written (no decoding).
struct UrlParts {
    std::string scheme, netloc, path, query, fragment;
    std::string join() const;
};
// Throws std::invalid_argument for a text without "scheme://".
UrlParts split_url(const std::string& url);

// A peer address: http(s) only; "token" is taken out of its query and travels
// as the access header, never in a URL that is logged or answered.
struct PeerAddress {
    std::string base;  // the address without its token
    std::string token;
};
// Throws http::HttpError 400 for a text that is not an http(s) URL.
PeerAddress parse_peer_address(const std::string& url);

// The routing table read for the default gateway ("/proc/net/route"); tests
// point it elsewhere, an empty path restores it.
void set_route_table_path(const std::filesystem::path& path);

// The address itself, then the gateway alternative where one can be formed
// and differs from it.
std::vector<std::string> urls_to_try(const std::string& base_url);

// base with every trailing "/" of its path removed, route_path appended to
// the path and route_query joined with the address's own query.
std::string request_url(const std::string& base, const std::string& route_path,
                        const std::string& route_query = "");

// One request to the peer entry i of urls (its header carries the token).
// Entry 1 and later go out only after the entry proved, without being sent
// the token, that it is the installation holding it (a challenge answered
// for the address contacted): neither the token nor a model file goes to a
// host that has not. A sender walks the entries in order and stops at the
// first that accepts: any failure under one address, an error status
// included, leaves the next to try. A request carrying the token follows no
// redirect.
class PeerSender {
  public:
    explicit PeerSender(PeerAddress address);
    const std::vector<std::string>& urls() const { return urls_; }
    // Throws net::OutgoingError.
    net::OutgoingReply send(std::size_t entry, net::OutgoingRequest request);

  private:
    void confirm_installation(std::size_t entry);
    PeerAddress address_;
    std::vector<std::string> urls_;
    std::vector<std::optional<bool>> confirmed_;
};

// The peer as the user named it (without its token) and why its address
// failed, for the answer that says it is unreachable.
std::string unreachable_peer(const PeerSender& sender, const std::string& reason);

// The header through which the web page hands over the peer's token when the
// address it sends carries none.
inline constexpr std::string_view kPeerTokenHeader = "X-Brimlow-Peer-Token";
inline constexpr std::size_t kMaxPeerTokenBytes = 256;

// GET /api/remote-hashes?url=... (the peer's token in the address or in
// the X-Brimlow-Peer-Token header)
http::Response api_remote_hashes(http::Request& req);

}  // namespace routes::transfer
