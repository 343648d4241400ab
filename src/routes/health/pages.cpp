/*
 * Serves two HTML pages from the static directory, reading them from disk for each request. The
 * main page passes through a text scan that adds a version suffix to its script and style
 * references; the debug page is sent as it is, once the configuration allows it. A page that does
 * not exist gets a short HTML answer with status 500 instead of an exception.
 */
#include "routes/health/pages.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"
#include "http/response.h"
#include "util/utf8.h"

namespace routes::health {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStaticPrefix = "/static/";

// The whole page as UTF-8 text; a page that cannot be read or is not UTF-8
// fails the request (500).
std::string read_page(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and set no flags at its end; a file that did
    // not open has its fail flag set and is caught here.
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    if (!util::is_valid_utf8(text)) throw std::runtime_error(path.string() + " is not UTF-8");
    return text;
}

// In debug mode the time in seconds is added, so a reload in a later second makes the browser
// fetch scripts and styles again.
std::string version_suffix() {
    std::string suffix = "?v=" + std::string(core::config::APP_VERSION);
    if (core::config::debug_enabled()) {
        suffix += "-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    }
    return suffix;
}

}  // namespace

http::Response serve_index(http::Request&) {
    const fs::path page = core::config::STATIC_DIR() / "index.html";
    if (!fs::exists(page)) {
        return http::Response::html("<h1>Brimlow</h1><p>static/index.html not found.</p>", 500);
    }
    return http::Response::html(_add_version_suffixes(read_page(page), version_suffix()));
}

http::Response serve_debug(http::Request&) {
    // Kept in a variable because flag points into it.
    const auto config = core::config::load_config();
    const auto flag = config.find("debug_enabled");
    if (flag == config.end() || !core::config::is_truthy(*flag)) {
        return http::Response::html(
            "<h1>Debug-Modus nicht aktiviert</h1><p>Bitte in den Einstellungen unter Experten "
            "aktivieren.</p>",
            403);
    }
    const fs::path page = core::config::STATIC_DIR() / "debug.html";
    if (!fs::exists(page)) return http::Response::html("<h1>debug.html nicht gefunden</h1>", 500);
    return http::Response::html(read_page(page));
}

// Copies the page in pieces: copied marks how far it has been taken over into out. With the suffix
// "?v=2", "/static/js/app.js" becomes "/static/js/app.js?v=2"; a reference that already carries a
// query does not end in .js or .css and stays unchanged.
std::string _add_version_suffixes(std::string_view page, std::string_view suffix) {
    std::string out;
    std::size_t copied = 0;
    std::size_t start = page.find(kStaticPrefix);
    while (start != std::string_view::npos) {
        const std::size_t quote = page.find('"', start + kStaticPrefix.size());
        // Without a closing quote there is no further reference; the rest is appended after the
        // loop.
        if (quote == std::string_view::npos) break;
        const std::string_view value = page.substr(start, quote - start);
        const std::size_t body = value.size() - kStaticPrefix.size();
        // At least one character must stand before the extension: "/static/.css" has a body of 4
        // and is left alone.
        const bool css = value.ends_with(".css") && body > 4;
        const bool js = value.ends_with(".js") && body > 3;
        if (!css && !js) {
            start = page.find(kStaticPrefix, start + 1);
            continue;
        }
        out.append(page.substr(copied, quote - copied)).append(suffix);
        // The quote itself is not copied yet; it opens the next piece, right behind the suffix.
        copied = quote;
        start = page.find(kStaticPrefix, quote + 1);
    }
    // The tail after the last reference, or the whole page when none matched.
    out.append(page.substr(copied));
    return out;
}

}  // namespace routes::health
