/*
 * Reads the published version from the update site's start page and sets it beside the running
 * one. check_update loads the page at update_base_url, passes it to find_version_phrase and builds
 * the answer; a missing address, a failed request and a page without a version end in the same
 * {"ok": false}. It does not compare the two versions. The packaged-build override is the shared
 * state here, guarded by packaged_mutex.
 */
#include "routes/transfer/update_check.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/paths.h"
#include "routes/net/outgoing.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::transfer {

namespace {

using Json = nlohmann::ordered_json;

constexpr long kCheckTimeoutSeconds = 5;
// 4 << 20 is 4,194,304 bytes, the limit handed to the request for the page.
constexpr std::size_t kReleasePageMaxBytes = std::size_t{4} << 20;

std::mutex packaged_mutex;
std::optional<bool> packaged_override;

// The end of the white space that starts at pos: any Unicode white space of
// the UTF-8 page; a byte that is not UTF-8 is no white space.
std::size_t skip_white_space(std::string_view page, std::size_t pos) {
    while (pos < page.size()) {
        const util::CodePoint step = util::next_code_point(page, pos);
        if (!step.valid || !util::is_unicode_space(step.cp)) break;
        pos += step.length;
    }
    return pos;
}
bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The version run at pos, or nothing when there is none.
std::optional<std::string> version_at(std::string_view page, std::size_t pos) {
    std::size_t end = pos;
    while (end < page.size() && is_version_char(page[end])) ++end;
    if (end == pos) return std::nullopt;
    return std::string(page.substr(pos, end - pos));
}

// Parses what follows the phrase: for " v1.2.3" the space and the "v" are passed and "1.2.3" is
// returned. With one tag behind the "v" the digits must start right after its ">"; a second tag,
// or a space behind the "v", gives nothing.
std::optional<std::string> version_after_phrase(std::string_view page, std::size_t pos) {
    pos = skip_white_space(page, pos);
    if (pos >= page.size() || page[pos] != 'v') return std::nullopt;
    ++pos;
    if (pos < page.size() && page[pos] == '<') {
        const std::size_t close = page.find('>', pos + 1);
        if (close != std::string_view::npos && close > pos + 1)
            if (auto version = version_at(page, close + 1)) return version;
    }
    return version_at(page, pos);
}

}  // namespace

std::string update_base_url() {
    const Json cfg = core::config::load_config();
    const auto it = cfg.find("update_base_url");
    // A value that is not a string counts as not set, since get<std::string>() would throw on it.
    std::string url = it != cfg.end() && it->is_string() ? it->get<std::string>() : "";
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_packaged_build() {
    {
        std::lock_guard lock(packaged_mutex);
        // The override wins over the installed layout, and the lock ends with this block, before
        // the file system is asked.
        if (packaged_override) return *packaged_override;
    }
    const std::filesystem::path app = core::config::APP_DIR();
    return core::config::_is_packaged_build() && app.filename() == "app" &&
           std::filesystem::exists(app.parent_path() / "brimlow");
}

void set_packaged_build_override(std::optional<bool> packaged) {
    std::lock_guard lock(packaged_mutex);
    packaged_override = packaged;
}

std::optional<std::string> find_version_phrase(std::string_view page) {
    constexpr std::string_view kPhrase = "Aktuelle Version:";
    // A phrase without a version behind it does not end the search, which resumes one byte further
    // on.
    for (std::size_t at = page.find(kPhrase); at != std::string_view::npos;
         at = page.find(kPhrase, at + 1))
        if (auto version = version_after_phrase(page, at + kPhrase.size())) return version;
    return std::nullopt;
}

Json check_update() {
    // The configuration is loaded inside the try as well, so a failure there is answered like an
    // unreachable site.
    try {
        const std::string base = update_base_url();
        if (base.empty()) return Json{{"ok", false}};
        net::OutgoingRequest request;
        request.url = base;
        request.headers = {{"User-Agent", "Brimlow-UpdateCheck"}};
        request.timeout_seconds = kCheckTimeoutSeconds;
        request.max_answer_bytes = kReleasePageMaxBytes;
        request.https_or_loopback_only = true;
        const std::optional<std::string> latest =
            find_version_phrase(net::send_request(request).body);
        if (!latest) return Json{{"ok", false}};
        Json answer = Json::object();
        answer["ok"] = true;
        answer["latest"] = *latest;
        answer["local"] = std::string(core::config::APP_VERSION);
        answer["can_auto_update"] = is_packaged_build();
        return answer;
    } catch (const std::exception&) {
        return Json{{"ok", false}};
    }
}

http::Response api_check_update(http::Request&) { return http::Response::json(check_update()); }

}  // namespace routes::transfer
