// Who may use the API. The server listens on every interface so that other
// installations and the user's own devices reach it; a request passes when
// it carries this installation's access token (header, ?token= on a page
// load, or the cookie that load sets), or when it comes from this machine
// with a loopback Host. The cookie and the loopback rule are credentials the
// browser adds by itself: they count only for requests of this server's own
// pages (no foreign Origin, no Sec-Fetch-Site naming another site), so that a
// page elsewhere, on another port of this host too, cannot act through the
// user's browser. A token header that is not this installation's is refused
// from this machine too. The main page and /static are always served, and so
// is the proof that this installation holds its token (the health route with
// a challenge, which answers nothing else).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::string_view kTokenHeader = "X-Brimlow-Token";
inline constexpr std::string_view kTokenCookie = "brimlow_token";
// Another installation asks for the proof here without any credential.
inline constexpr std::string_view kProofPath = "/api/health";
inline constexpr std::string_view kChallengeParameter = "challenge";

// What the check looks at, taken from one request.
struct AccessFacts {
    std::string path;
    std::string client_host;  // the peer address
    int local_port = 0;       // the port the request came in on
    std::string host;         // the Host header
    bool has_origin = false;
    std::string origin;           // the Origin header
    std::string token_header;     // X-Brimlow-Token
    std::string cookie;           // the Cookie header
    std::string query_token;      // ?token=
    std::string fetch_site;       // the Sec-Fetch-Site header
    bool asks_for_proof = false;  // a challenge parameter on kProofPath
};

// proof_only: let in without a credential for the proof alone; such a caller
// is no client of this installation.
enum class AccessVerdict { allowed, allowed_set_cookie, proof_only, refused };

class AccessPolicy {
  public:
    // token_source gives the current token ("" when there is none); it is
    // asked only for requests that the loopback rule does not let through.
    explicit AccessPolicy(std::function<std::string()> token_source);
    AccessVerdict check(const AccessFacts& facts) const;

  private:
    std::function<std::string()> token_source_;
};

// Compares without an early exit, so that timing does not reveal a prefix;
// an empty secret matches nothing.
bool same_secret(std::string_view given, std::string_view secret);

// The Set-Cookie value that carries the token for later requests.
std::string token_cookie(const std::string& token);

// A request target as a log may show it: the value of every "token"
// parameter (by its decoded name) replaced by "***".
std::string loggable_target(std::string_view target);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(std::string_view address);
// A Host header naming this machine's loopback: localhost, 127.x.x.x or
// [::1], with or without a port.
bool is_loopback_host(std::string_view host);
// An Origin that is this server itself: http://<loopback>[:port] with the
// port the request came in on.
bool is_own_origin(std::string_view origin, int local_port);
// An Origin that names the server as the request's Host does: http:// and the
// same host and port.
bool is_origin_of_host(std::string_view origin, std::string_view host);

// 32 random hexadecimal digits.
std::string make_access_token();
// The token in config.json "access_token"; made and saved when there is
// none (the file is written with mode 0600).
std::string ensure_access_token();
// The token currently configured, "" when there is none.
std::string configured_access_token();

}  // namespace http
