/*
 * Fetches a category's picture, tests it, stores it on disk and serves it again. api_save_icon
 * checks the address, then the category, then the download, then the content, so a wrong address
 * costs neither a query nor a request. api_serve_icon works from the file alone and does not ask
 * the database; the two meet through the path that icon_file builds.
 */
#include "routes/icons/icon_cache.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "routes/icons/http_fetch.h"
#include "routes/icons/icon_search.h"
#include "routes/icons/svg_safety.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::icons {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSvgBytes = 50000;
// A stored picture is at most the download with each byte widened to U+FFFD.
constexpr std::size_t kMaxStoredBytes = 3 * kMaxSvgBytes;

// The name is built from a number, so it cannot contain a path separator.
fs::path icon_file(std::int64_t category_id) {
    return core::config::ICON_CACHE_DIR() / (std::to_string(category_id) + ".svg");
}

bool category_exists(std::int64_t category_id) {
    return core::database::db_session([&](core::database::Connection& conn) {
        return !conn.execute("SELECT 1 FROM categories WHERE id=?", {category_id}).empty();
    });
}

std::string download_svg(const std::string& url) {
    // Redirects are off, so a 3xx answer is not ok() and ends as the 502 below.
    const FetchResult answer =
        http_get(url, {.follow_redirects = false, .max_bytes = kMaxSvgBytes});
    // The status is tested apart from ok(), which also demands a completed transfer. An oversized
    // body with status 200 gives the 400, while an oversized error page with status 404 falls
    // through to the 502.
    const bool answered_ok = answer.status >= 200 && answer.status <= 299;
    if (answer.too_large && answered_ok) {
        throw http::HttpError(400, std::string("SVG zu gross (max 50 KB)"));
    }
    if (!answer.ok()) {
        throw http::HttpError(502, std::string("Icon konnte nicht heruntergeladen werden"));
    }
    return answer.body;
}

}  // namespace

nlohmann::ordered_json api_save_icon(std::int64_t category_id, const std::string& svg_url) {
    const std::string url(util::strip_unicode_space(svg_url));
    if (!url.starts_with(_ICONIFY_PREFIX())) {
        throw http::HttpError(400, std::string("Nur Iconify-URLs erlaubt"));
    }
    if (!category_exists(category_id)) {
        throw http::HttpError(404, std::string("Kategorie nicht gefunden"));
    }
    // Decoded before the test, so that the text tested is the very text stored.
    const std::string text = util::decode_utf8_replace(download_svg(url));
    if (has_unsafe_content(text)) {
        throw http::HttpError(400, std::string("SVG enthaelt unsichere Inhalte"));
    }
    // The file comes before the marker: if the write throws, the UPDATE is not reached and the
    // category keeps its former icon value.
    platform::write_file_atomic(icon_file(category_id), text);
    const std::string marker = "cached:" + std::to_string(category_id);
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("UPDATE categories SET icon=? WHERE id=?", {marker, category_id});
        conn.commit();
    });
    return nlohmann::ordered_json{{"icon", marker}};
}

http::Response api_serve_icon(std::int64_t category_id) {
    const fs::path file = icon_file(category_id);
    const std::optional<std::string> bytes = platform::read_file_within(file, kMaxStoredBytes);
    if (!bytes) throw http::HttpError(404, std::string("Icon nicht gefunden"));
    // 86400 seconds are 24 hours, during which a browser may reuse its copy without asking again.
    // The policy blocks loading of any kind and allows just inline styles, which SVG pictures
    // often carry.
    return http::Response::bytes(util::decode_utf8_replace(*bytes), "image/svg+xml")
        .set_header("Cache-Control", "public, max-age=86400")
        .set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'")
        .set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace routes::icons
