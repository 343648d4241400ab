/*
 * Answers a browse request for one directory in fixed steps: check the length, resolve the path,
 * examine it, read all entries, then keep the visible subdirectories. Failures become HTTP errors
 * that quote the path as it was asked for, while the answer itself uses the resolved path. Entries
 * are read and sorted in full before filtering, so a failure in the middle gives an error and not
 * a shortened list.
 */
#include "routes/browse/listing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/response.h"
#include "platform/paths.h"
#include "util/unicode_case.h"

namespace routes::browse {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Compared exactly, upper and lower case included: "Windows" is hidden, "windows" is shown.
constexpr std::array<std::string_view, 11> kHiddenSystemNames = {"$Recycle.Bin",
                                                                 "System Volume Information",
                                                                 "Recovery",
                                                                 "ProgramData",
                                                                 "Windows",
                                                                 "$WinREAgent",
                                                                 "AppData",
                                                                 "Application Data",
                                                                 "Anwendungsdaten",
                                                                 "Local Settings",
                                                                 "MicrosoftEdgeBackups"};

// One entry as read; sort_key holds the lower-cased name, made once so that the sort does not
// convert names at every comparison.
struct Entry {
    std::string name;
    std::string sort_key;
    bool is_directory = false;
};

bool is_hidden(const std::string& name) {
    return name.starts_with('.') || std::find(kHiddenSystemNames.begin(), kHiddenSystemNames.end(),
                                              name) != kHiddenSystemNames.end();
}

// Tells "there is nothing at this path" from real failures. api_browse turns these codes into 404;
// read_entries accepts them for a single entry, so a broken link is just not a directory.
bool is_missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

// Throws the guarded step's answer for a failure of the system.
[[noreturn]] void fail_reading(const std::error_code& ec, const std::string& requested) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        throw http::HttpError(403, "Zugriff verweigert: " + requested);
    }
    throw http::HttpError(500, "Fehler beim Lesen: " + ec.message());
}

// Every entry of the directory with its directory test (links followed).
std::vector<Entry> read_entries(const fs::path& dir, const std::string& requested) {
    std::vector<Entry> entries;
    std::error_code ec;
    // On failure the iterator is at its end and ec is set, so the loop body is skipped or left and
    // the test after it reports the error, for opening and advancing alike.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        Entry entry{it->path().filename().string(), {}, false};
        std::error_code type_ec;
        entry.is_directory = it->is_directory(type_ec);
        // One entry that cannot be examined for another reason, such as denied access, fails the
        // whole listing.
        if (type_ec && !is_missing(type_ec)) fail_reading(type_ec, requested);
        entry.sort_key = util::to_lower_utf8_keeping_invalid(entry.name);
        entries.push_back(std::move(entry));
    }
    if (ec) fail_reading(ec, requested);
    // Directories come first, then lower-cased names in order. Names that differ only in case,
    // such as "Parts" and "parts", have equal keys and keep their order from the listing.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_directory != b.is_directory) return a.is_directory;
        return a.sort_key < b.sort_key;
    });
    return entries;
}

[[noreturn]] void refuse_too_long() {
    throw http::HttpError(400, "Pfad zu lang: höchstens " +
                                   std::to_string(platform::kMaxPathBytes) + " Bytes, " +
                                   std::to_string(platform::kMaxNameBytes) + " Bytes je Name");
}

}  // namespace

Json api_browse(const std::string& path) {
    const std::string requested = path.empty() ? platform::home_dir().string() : path;
    if (!platform::fits_the_system(requested)) refuse_too_long();
    const fs::path resolved = platform::resolve_path(requested);
    // Checked a second time because resolving can lengthen the path, for example when a short link
    // leads to a deep folder.
    if (!platform::fits_the_system(resolved)) refuse_too_long();
    std::error_code ec;
    const fs::file_status status = fs::status(resolved, ec);
    // Other failures leave as a filesystem_error, not as an HttpError, so the caller has to handle
    // both kinds.
    if (ec && !is_missing(ec)) throw fs::filesystem_error("cannot examine", resolved, ec);
    if (ec || !fs::exists(status)) throw http::HttpError(404, "Pfad nicht gefunden: " + requested);
    if (!fs::is_directory(status)) throw http::HttpError(400, "Kein Ordner: " + requested);

    Json items = Json::array();
    for (const Entry& entry : read_entries(resolved, requested)) {
        if (!entry.is_directory || is_hidden(entry.name)) continue;
        items.push_back(Json{{"name", entry.name},
                             {"path", (resolved / entry.name).string()},
                             {"type", "directory"},
                             {"stl_count", nullptr}});
    }
    // The parent belongs to the resolved path, so behind a link it is the target's parent. The
    // root is its own parent and gets the empty text, which marks that there is nothing above.
    const fs::path parent = resolved.parent_path();
    return Json{{"current", resolved.string()},
                {"parent", parent == resolved ? std::string() : parent.string()},
                {"items", std::move(items)}};
}

}  // namespace routes::browse
