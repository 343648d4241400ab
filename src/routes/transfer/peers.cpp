/*
 * Turns the address a user typed for another installation into requests to it. parse_peer_address
 * splits off the token, and urls_to_try lists the address itself and, where a default route is
 * found, the same URL on the gateway's host. PeerSender::send builds the full URL for one entry of
 * that list and passes the token on as a header, but an entry after the first must first show
 * through proves_token that it knows the token. api_remote_hashes walks the entries in order and
 * answers with the first usable file list. The route table path is shared state behind a mutex.
 */
#include "routes/transfer/peers.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "http/access.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "routes/net/peer_proof.h"
#include "util/json_text.h"
#include "util/unicode_class.h"

namespace routes::transfer {

namespace {

using Json = nlohmann::ordered_json;

constexpr long kHashesTimeoutSeconds = 10;
constexpr long kProbeTimeoutSeconds = 10;
constexpr std::size_t kProofAnswerMaxBytes = 4096;
// 512 << 20 is 536,870,912 bytes, well above the 64 << 20 default of OutgoingRequest, because the
// peer's file list arrives as one answer held in memory.
constexpr std::size_t kPeerAnswerMaxBytes = std::size_t{512} << 20;

std::mutex route_table_mutex;
std::filesystem::path route_table = "/proc/net/route";

// Returns a copy made under the lock, so the file can be opened and read without holding the
// mutex.
std::filesystem::path current_route_table() {
    std::lock_guard lock(route_table_mutex);
    return route_table;
}

// The host and port of a network location (user information dropped).
std::pair<std::string, std::string> host_and_port(const std::string& netloc) {
    // The last '@' counts, so one inside the user information does not end up in the host.
    const std::size_t at = netloc.rfind('@');
    const std::string hostport = at == std::string::npos ? netloc : netloc.substr(at + 1);
    // A bracketed IPv6 host contains colons itself, so the port is looked for only behind the
    // bracket: "[::1]:9000" gives "[::1]" and "9000". The brackets stay part of the host.
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string::npos) throw std::invalid_argument("Invalid IPv6 URL");
        const std::string rest = hostport.substr(close + 1);
        return {hostport.substr(0, close + 1),
                rest.empty() || rest[0] != ':' ? "" : rest.substr(1)};
    }
    const std::size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return {hostport, ""};
    return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

// The explicit port, or 8776 when there is none (or it is 0); throws for one that is no port.
std::string alternative_port(const std::string& netloc) {
    const std::string port = host_and_port(netloc).second;
    if (port.empty()) return "8776";
    // The length check comes before std::stoi, which would throw out_of_range for a very long
    // number. Five digits can still be too many, as in 70000, hence the second check. urls_to_try
    // catches either throw and goes without the alternative.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
        throw std::invalid_argument("bad port");
    const int number = std::stoi(port);
    if (number > 65535) throw std::invalid_argument("bad port");
    return number == 0 ? "8776" : std::to_string(number);
}

// The first default route's gateway as a dotted address; nothing without one.
std::optional<std::string> default_gateway() {
    std::ifstream table(current_route_table());
    if (!table) return std::nullopt;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        fields >> iface >> destination >> gateway;
        // This also skips the table's heading line, whose second field is a word.
        if (destination != "00000000") continue;
        if (gateway.size() < 8 || !std::all_of(gateway.begin(), gateway.begin() + 8, ::isxdigit))
            return std::nullopt;
        std::string address;
        // The table writes the address as hexadecimal with its bytes reversed on a little-endian
        // machine, so the pairs are read from the back: "0101A8C0" yields C0, A8, 01, 01, that is
        // 192, 168, 1 and 1.
        for (int byte = 3; byte >= 0; --byte) {
            if (!address.empty()) address += '.';
            address += std::to_string(std::stoi(gateway.substr(byte * 2, 2), nullptr, 16));
        }
        return address;
    }
    return std::nullopt;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Only text that fails to parse is refused here. An array or a plain number passes, so the caller
// has to check the type before using members.
Json parsed_object(const std::string& body) {
    Json value = util::json_loads(body);
    if (value.is_discarded()) throw net::OutgoingError("Antwort ist kein JSON");
    return value;
}

// The port a URL's network location names, or its scheme's.
std::string effective_port(const UrlParts& parts) {
    // The proof covers a port even if the URL names none. The scheme is lowered for the comparison
    // because split_url keeps it as typed.
    const std::string port = host_and_port(parts.netloc).second;
    if (!port.empty()) return port;
    return util::ascii_lower(parts.scheme) == "https" ? "443" : "80";
}

// Asks base_url, without the token, for the proof that it holds the token
// (routes/net/peer_proof.h) for the address contacted. Without a token there
// is nothing to prove it with.
bool proves_token(const std::string& base_url, const std::string& token) {
    if (token.empty()) return false;
    // A new challenge for each probe means that an answer recorded earlier does not match the
    // value expected now.
    const std::string challenge = http::make_access_token();
    net::OutgoingRequest probe;
    probe.url = request_url(base_url, std::string(http::kProofPath),
                            std::string(http::kChallengeParameter) + "=" + challenge);
    probe.headers = {{"Accept", "application/json"}};
    probe.timeout_seconds = kProbeTimeoutSeconds;
    probe.max_answer_bytes = kProofAnswerMaxBytes;
    // The expected proof is computed for the host and port of base_url, so the answer has to come
    // from there and not from a redirect's target.
    probe.follow_redirects = false;
    try {
        const UrlParts parts = split_url(base_url);
        const std::string expected = net::installation_proof(
            token, challenge,
            net::contacted_address(host_and_port(parts.netloc).first, effective_port(parts)));
        const Json answer = util::json_loads(net::send_request(probe).body);
        const auto proof = answer.is_object() ? answer.find("proof") : answer.end();
        return proof != answer.end() && proof->is_string() &&
               http::same_secret(proof->get<std::string>(), expected);
    } catch (const std::exception&) {
        // A time-out, an error status, an unusable URL and an oversized answer all count as not
        // proven. The caller sees no difference between them.
        return false;
    }
}

}  // namespace

// An empty query or fragment is left out together with its '?' or '#', so splitting and joining a
// URL that ends in a bare '?' drops that character.
std::string UrlParts::join() const {
    std::string url = scheme + "://" + netloc + path;
    if (!query.empty()) url += "?" + query;
    if (!fragment.empty()) url += "#" + fragment;
    return url;
}

UrlParts split_url(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0)
        throw std::invalid_argument("no URL: " + url);
    UrlParts parts;
    parts.scheme = url.substr(0, scheme_end);
    std::string rest = url.substr(scheme_end + 3);
    const std::size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) {
        parts.query = rest.substr(question + 1);
        rest.erase(question);
    }
    const std::size_t slash = rest.find('/');
    parts.netloc = rest.substr(0, slash);
    parts.path = slash == std::string::npos ? "" : rest.substr(slash);
    return parts;
}

// Throws HttpError 400 for whatever is not http or https with a host. The query
// "a=1&token=abc&b=2" leaves "a=1&b=2" in the base and "abc" as the token; if token appears more
// than once, the last one wins.
PeerAddress parse_peer_address(const std::string& url) {
    UrlParts parts;
    try {
        parts = split_url(url);
        const std::string scheme = util::ascii_lower(parts.scheme);
        if ((scheme != "http" && scheme != "https") || host_and_port(parts.netloc).first.empty())
            throw std::invalid_argument("scheme");
    } catch (const std::invalid_argument&) {
        throw http::HttpError(400, std::string("Ungültige Adresse: nur http:// oder https://"));
    }
    PeerAddress address;
    std::string kept;
    std::size_t start = 0;
    while (start <= parts.query.size()) {
        // Without the clamp to the query's size, a missing '&' would give npos, and adding 1 would
        // wrap start to 0 and repeat the loop for ever.
        const std::size_t amp = std::min(parts.query.find('&', start), parts.query.size());
        const std::string piece = parts.query.substr(start, amp - start);
        if (piece.rfind("token=", 0) == 0)
            address.token = http::percent_decode(piece.substr(6), true);
        else if (!piece.empty())
            kept += (kept.empty() ? "" : "&") + piece;
        start = amp + 1;
    }
    // From here on the base no longer holds the token, so error texts that quote the URL do not
    // show it.
    parts.query = kept;
    address.base = parts.join();
    return address;
}

// An empty path restores the system's own table. Later calls of urls_to_try see the change, while
// a PeerSender already built keeps its list.
void set_route_table_path(const std::filesystem::path& path) {
    std::lock_guard lock(route_table_mutex);
    route_table = path.empty() ? std::filesystem::path("/proc/net/route") : path;
}

// The result always starts with base_url, so it is never empty. A base that split_url rejects
// throws to the caller, because that call stands outside the try block.
std::vector<std::string> urls_to_try(const std::string& base_url) {
    UrlParts parts = split_url(base_url);
    std::vector<std::string> urls{base_url};
    try {
        const std::optional<std::string> gateway = default_gateway();
        if (!gateway) return urls;
        // The whole network location is replaced, so user information from the typed address is
        // not sent to the gateway. Scheme, path and query stay the same.
        parts.netloc = *gateway + ":" + alternative_port(parts.netloc);
        const std::string alternative = parts.join();
        if (alternative != base_url) urls.push_back(alternative);
    } catch (const std::exception&) {
        // Whatever fails here leaves the address alone.
    }
    return urls;
}

// The base may have a path and query of its own, and both are kept: path "/app/" with query "x=1",
// joined with "/api/files/page" and "limit=5", becomes "/app/api/files/page?limit=5&x=1".
std::string request_url(const std::string& base, const std::string& route_path,
                        const std::string& route_query) {
    UrlParts parts = split_url(base);
    parts.path = strip_trailing_slashes(parts.path) + route_path;
    if (!route_query.empty())
        parts.query = route_query + (parts.query.empty() ? "" : "&" + parts.query);
    parts.fragment.clear();
    return parts.join();
}

// Members are initialised in the order the class declares them, which has to be address_, urls_,
// confirmed_, since each is built from the one before.
PeerSender::PeerSender(PeerAddress address)
    : address_(std::move(address)), urls_(urls_to_try(address_.base)), confirmed_(urls_.size()) {}

// The outcome is stored for the entry whether it is yes or no, so a sender probes each alternative
// at most once, and a failed probe is not repeated.
void PeerSender::confirm_installation(std::size_t entry) {
    if (!confirmed_[entry]) confirmed_[entry] = proves_token(urls_[entry], address_.token);
    if (!*confirmed_[entry])
        throw net::OutgoingError("keine Brimlow-Installation mit diesem Token unter " +
                                 urls_[entry]);
}

// Here request.url is a route path with an optional query, not a full URL. Entry 0 is the address
// the user named and gets the token without a probe; a later entry is derived from the route table
// and must prove itself before the token leaves. Without a token that proof fails, so such an
// entry ends in OutgoingError.
net::OutgoingReply PeerSender::send(std::size_t entry, net::OutgoingRequest request) {
    if (entry > 0) confirm_installation(entry);
    const std::size_t question = request.url.find('?');
    request.url = question == std::string::npos
                      ? request_url(urls_[entry], request.url)
                      : request_url(urls_[entry], request.url.substr(0, question),
                                    request.url.substr(question + 1));
    if (!address_.token.empty()) {
        request.headers.emplace_back(http::kTokenHeader, address_.token);
        // A redirect would carry the header to a host nobody named.
        request.follow_redirects = false;
    }
    return net::send_request(request);
}

std::string unreachable_peer(const PeerSender& sender, const std::string& reason) {
    return sender.urls().front() + " (" + reason + ")";
}

http::Response api_remote_hashes(http::Request& req) {
    const std::string& url = req.query_text("url");
    if (url.empty()) throw http::HttpError(400, std::string("Parameter 'url' fehlt"));
    PeerAddress address = parse_peer_address(url);
    // The web page sends the peer's token as a header, so that it stays out of
    // the request line (and every log that records one).
    const std::string header_token = req.header(std::string(kPeerTokenHeader));
    // A token in the URL takes precedence, and the header is then neither used nor measured.
    if (address.token.empty() && !header_token.empty()) {
        if (header_token.size() > kMaxPeerTokenBytes)
            throw http::HttpError(400, std::string("Token zu lang"));
        address.token = header_token;
    }
    PeerSender sender(std::move(address));
    std::string first_error;
    for (std::size_t entry = 0; entry < sender.urls().size(); ++entry) {
        try {
            net::OutgoingRequest request;
            request.url = "/api/files/page?limit=999999";
            request.headers = {{"Accept", "application/json"}};
            request.timeout_seconds = kHashesTimeoutSeconds;
            request.max_answer_bytes = kPeerAnswerMaxBytes;
            const Json page = parsed_object(sender.send(entry, std::move(request)).body);
            // Needed before page.value, which throws a JSON type error for a non-object; the
            // handler below catches only OutgoingError, so the next entry would not be tried.
            if (!page.is_object()) throw net::OutgoingError("Antwort ist kein JSON-Objekt");
            const Json files = page.value("files", Json::array());
            if (!files.is_array()) throw net::OutgoingError("'files' ist keine Liste");
            Json hashes = Json::array();
            for (const auto& file : files) {
                if (!file.is_object()) throw net::OutgoingError("'files' enthält kein Objekt");
                const auto hash = file.find("file_hash");
                // Files without a usable hash are skipped, while equal hashes are all kept, so
                // count is the length of the list and not the number of distinct files.
                if (hash != file.end() && core::config::is_truthy(*hash)) hashes.push_back(*hash);
            }
            Json answer = Json::object();
            answer["hashes"] = hashes;
            answer["count"] = hashes.size();
            return http::Response::json(answer);
        } catch (const net::OutgoingError& error) {
            // Only the first entry's reason is kept, because unreachable_peer names the first URL
            // and the two have to belong together.
            if (entry == 0) first_error = error.what();
        }
    }
    throw http::HttpError(502, "Remote nicht erreichbar: " + unreachable_peer(sender, first_error));
}

}  // namespace routes::transfer
