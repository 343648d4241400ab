/*
 * Turns a search text into one request to the Iconify service and the answer into a list of icons.
 * api_icon_search trims and bounds the query, ask_service fetches and parses, and search_item
 * builds an entry per identifier. The addresses it hands out start with _ICONIFY_PREFIX, and
 * api_save_icon accepts an address just when it starts with the same prefix, so both must keep
 * using that function.
 */
#include "routes/icons/icon_search.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "routes/icons/http_fetch.h"
#include "util/json_text.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::icons {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPublicService = "https://api.iconify.design/";
constexpr std::size_t kMaxQueryLength = 100;
constexpr std::int64_t kMaxResults = 30;
// A search answer is a list of short identifiers.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// Characters such as "&", "=", "#", "+" and "%" are not in this set, so a query containing them
// cannot end its URL parameter or add another.
bool stays_unencoded(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~' || c == '/';
}

// The parsed answer of the service, or nothing when it cannot be used.
std::optional<Json> ask_service(const std::string& url) {
    const FetchResult answer =
        http_get(url, {.follow_redirects = true, .max_bytes = kMaxAnswerBytes});
    // The bytes are checked as UTF-8 before they reach the parser. A parse failure shows as a
    // discarded value, which becomes nullopt like a failed request.
    if (!answer.ok() || !util::is_valid_utf8(answer.body)) return std::nullopt;
    Json parsed = util::json_loads(answer.body);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Splits at the first colon: "mdi:home" gives prefix "mdi", name "home" and an address ending in
// "mdi/home.svg?height=64". The id must contain a colon, which the caller checks; without one both
// parts would be the whole id.
Json search_item(const std::string& prefix, const std::string& id) {
    const std::size_t colon = id.find(':');
    const std::string icon_prefix = id.substr(0, colon);
    const std::string name = id.substr(colon + 1);
    Json item = Json::object();
    item["id"] = id;
    item["prefix"] = icon_prefix;
    item["name"] = name;
    item["svg_url"] = prefix + icon_prefix + "/" + name + ".svg?height=64";
    return item;
}

}  // namespace

// Loads the configuration on each call. A missing, empty or non-text setting falls back to the
// public service.
std::string _ICONIFY_PREFIX() {
    const Json cfg = core::config::load_config();
    const auto configured = cfg.find("iconify_prefix");
    if (configured != cfg.end() && configured->is_string() &&
        !configured->get<std::string>().empty()) {
        return configured->get<std::string>();
    }
    return std::string(kPublicService);
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // char may be signed, and a negative value shifted right would give a negative index into
        // kHex. As unsigned, 0xC3 gives digits 12 and 3, so "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (stays_unencoded(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

Json api_icon_search(const std::string& q, std::int64_t limit) {
    const std::string_view query = util::strip_unicode_space(q);
    // The bound counts characters, not bytes: 100 letters "ä" take 200 bytes and still pass.
    if (query.empty() || util::utf8_length(query) > kMaxQueryLength) {
        return Json{{"icons", Json::array()}};
    }
    // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 500 becomes 30.
    limit = std::clamp<std::int64_t>(limit, 1, kMaxResults);
    const std::string prefix = _ICONIFY_PREFIX();
    const std::optional<Json> answer = ask_service(
        prefix + "search?query=" + percent_encode(query) + "&limit=" + std::to_string(limit));
    if (!answer) return Json{{"icons", Json::array()}, {"error", "offline"}};
    // Only text identifiers count: anything else in the service's answer is passed over.
    const Json listed = answer->value("icons", Json::array());
    Json items = Json::array();
    // An "icons" value that is not an array counts as an empty list. The conditional yields a
    // temporary, which the range-for keeps alive for the whole loop.
    for (const Json& entry : listed.is_array() ? listed : Json::array()) {
        if (!entry.is_string()) continue;
        const std::string& id = entry.get_ref<const std::string&>();
        if (id.find(':') != std::string::npos) items.push_back(search_item(prefix, id));
    }
    return Json{{"icons", items}};
}

}  // namespace routes::icons
