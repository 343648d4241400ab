/*
 * Decides whether an HTTP request may be served, and creates, stores and masks the access token
 * that decision rests on. AccessPolicy::check weighs the facts of one request: where it comes
 * from, which page caused it, and which token it carries in query, header or cookie. The host and
 * origin helpers share split_host_port, whose port values -1 and 0 they must treat differently.
 * Tokens are compared through same_secret, which accepts nothing while no token is configured.
 */
#include "http/access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"
#include "http/url.h"
#include "util/unicode_class.h"

namespace http {

namespace {

// Matches whole path segments: /static/app.js passes, /statics does not.
bool always_served(std::string_view path) {
    return path == "/" || path == "/static" || path.starts_with("/static/");
}

// The value of one cookie in a Cookie header, "" when absent.
std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (part.starts_with(' ')) part.remove_prefix(1);
        // The name must be followed directly by '=', so a cookie whose name merely begins with it
        // is passed over. The first match wins, and further '=' signs stay in the value.
        if (part.starts_with(name) && part.substr(name.size()).starts_with('=')) {
            return std::string(part.substr(name.size() + 1));
        }
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

// Splits "host[:port]" / "[v6][:port]" into its host and port (-1 when absent,
// 0 when the port is not a number).
std::pair<std::string, int> split_host_port(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return {std::string(text), 0};
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return {std::string(host), 0};
            port = rest.substr(1);
        }
    } else {
        // An IPv6 address without brackets is cut at its last colon: "::1" gives host ":" and port
        // 1, and so does not pass as loopback.
        const std::size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    // A bare trailing colon counts as no port, so "box:" gives -1 just as "box" does.
    if (port.empty()) return {util::ascii_lower(host), -1};
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: "80x" stops early and gives 0.
    if (ec != std::errc() || end != port.data() + port.size()) return {util::ascii_lower(host), 0};
    return {util::ascii_lower(host), value};
}

bool is_loopback_name(const std::string& host) {
    return host == "localhost" || is_loopback_address(host);
}

// A request that a page of another origin made the browser send (an image,
// a form, a fetch): Sec-Fetch-Site says so where the browser sends it.
bool sent_for_another_site(const AccessFacts& facts) {
    const std::string site = util::ascii_lower(facts.fetch_site);
    // same-site is foreign as well: it names another origin, such as a different port of the same
    // host. A missing header gives false, which leaves the decision to the Origin checks.
    return site == "cross-site" || site == "same-site";
}

}  // namespace

// Compares all bytes even after a difference, so the time taken does not show where the first one
// lies. The length is not hidden.
bool same_secret(std::string_view given, std::string_view secret) {
    if (secret.empty() || given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return diff == 0;
}

AccessPolicy::AccessPolicy(std::function<std::string()> token_source)
    : token_source_(std::move(token_source)) {}

// The order of the rules matters: a matching query token comes first, so that it can set the
// cookie even for "/", then the open paths, the header, and last loopback and cookie.
AccessVerdict AccessPolicy::check(const AccessFacts& facts) const {
    // The loopback rule and the cookie are credentials the browser adds by
    // itself: they count only for requests of this server's own pages.
    const bool foreign_page = sent_for_another_site(facts);
    const bool local = !foreign_page && is_loopback_address(facts.client_host) &&
                       is_loopback_host(facts.host) &&
                       (!facts.has_origin || is_own_origin(facts.origin, facts.local_port));
    const bool presents_header = !facts.token_header.empty();
    // A plain local request is allowed without a token, so token_source_ is not called for it;
    // token then stays empty.
    const bool needs_token = !local || !facts.query_token.empty() || presents_header;
    const std::string token = needs_token && token_source_ ? token_source_() : std::string();
    // A query token that does not match decides nothing here; the rules below still apply.
    if (!facts.query_token.empty() && same_secret(facts.query_token, token)) {
        const bool has_cookie = same_secret(cookie_value(facts.cookie, kTokenCookie), token);
        return has_cookie ? AccessVerdict::allowed : AccessVerdict::allowed_set_cookie;
    }
    if (always_served(facts.path)) return AccessVerdict::allowed;
    // A caller that names a token must name this one, from this machine too: a
    // peer set up with a wrong token is told so here, not first when it moves to
    // another machine. The cookie is no such claim: browsers share it between
    // installations on other ports of the same host name.
    if (presents_header) {
        return same_secret(facts.token_header, token) ? AccessVerdict::allowed
                                                      : AccessVerdict::refused;
    }
    // The cookie counts when the browser names no Origin or one that equals the Host header.
    const bool cookie_counts =
        !foreign_page && (!facts.has_origin || is_origin_of_host(facts.origin, facts.host));
    if (local || (cookie_counts && same_secret(cookie_value(facts.cookie, kTokenCookie), token))) {
        return AccessVerdict::allowed;
    }
    // Another installation asks this one to prove that it holds its token:
    // the answer holds the proof alone.
    if (facts.asks_for_proof) return AccessVerdict::proof_only;
    return AccessVerdict::refused;
}

// HttpOnly keeps the token from page scripts, and SameSite=Strict keeps the browser from attaching
// it to requests that other sites start. The token is inserted unescaped, so it must not contain
// ';'.
std::string token_cookie(const std::string& token) {
    return std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

// Masks token values for the log and leaves the rest as sent: "/x?a=1&token=abc" becomes
// "/x?a=1&token=***".
std::string loggable_target(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    for (bool first = true;; first = false) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t equals = piece.find('=');
        if (!first) out += '&';
        // The name is decoded for the comparison, so an escaped spelling such as %74oken is masked
        // too.
        if (equals != std::string_view::npos &&
            percent_decode(piece.substr(0, equals), true) == "token") {
            out.append(piece.substr(0, equals + 1)).append("***");
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

bool is_loopback_address(std::string_view address) {
    std::string text(address);
    if (text.starts_with("::ffff:") || text.starts_with("::FFFF:")) text = text.substr(7);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    }
    return false;
}

bool is_loopback_host(std::string_view host) {
    if (host.empty()) return false;
    const auto [name, port] = split_host_port(host);
    // An absent port (-1) is fine; an unreadable one (0) disqualifies the host.
    return port != 0 && is_loopback_name(name);
}

// Accepts any loopback name as long as the port is the one this server listens on, because a page
// on another local port belongs to another program. An opaque origin, sent as "null", fails the
// scheme test.
bool is_own_origin(std::string_view origin, int local_port) {
    constexpr std::string_view kScheme = "http://";
    if (!origin.starts_with(kScheme)) return false;
    const auto [name, port] = split_host_port(origin.substr(kScheme.size()));
    const int effective_port = port == -1 ? 80 : port;
    return is_loopback_name(name) && effective_port == local_port;
}

bool is_origin_of_host(std::string_view origin, std::string_view host) {
    constexpr std::string_view kScheme = "http://";
    if (!origin.starts_with(kScheme) || host.empty()) return false;
    const auto [origin_name, origin_port] = split_host_port(origin.substr(kScheme.size()));
    const auto [host_name, host_port] = split_host_port(host);
    if (origin_port == 0 || host_port == 0 || origin_name.empty()) return false;
    return origin_name == host_name &&
           (origin_port == -1 ? 80 : origin_port) == (host_port == -1 ? 80 : host_port);
}

std::string make_access_token() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the
        // loop; other errors throw, so no token is made from partly filled bytes.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for the access token");
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string token;
    for (unsigned char b : bytes) {
        // Two digits and the terminating null; 16 bytes make a token of 32 characters.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

std::string configured_access_token() {
    const auto config = core::config::load_config();
    const auto found = config.find("access_token");
    // A missing or non-string entry yields an empty token, which same_secret does not match.
    if (found == config.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

std::string ensure_access_token() {
    std::string token;
    // Lookup and creation work on the same config inside one callback, so a usable token is kept
    // and returned. An empty or non-string entry is replaced, and the callback returns true just
    // when it changed the config.
    core::config::update_config([&](core::config::Json& config) {
        const auto found = config.find("access_token");
        if (found != config.end() && found->is_string() && !found->get<std::string>().empty()) {
            token = found->get<std::string>();
            return false;
        }
        token = make_access_token();
        config["access_token"] = token;
        return true;
    });
    return token;
}

}  // namespace http
