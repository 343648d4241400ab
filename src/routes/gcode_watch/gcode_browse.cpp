/*
 * Lists one folder for the G-code browser: its subfolders and G-code files, without names that
 * begin with a dot. With no path the answer is a list of known folders to start from. Otherwise
 * target_folder turns the text into an existing directory or throws, sorted_entries reads and
 * orders the content, and api_gcode_browse filters it and builds the JSON. Refused access while
 * finding or reading the folder becomes a 403, which keeps it apart from the 404 of a missing one.
 */
#include "routes/gcode_watch/gcode_browse.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "platform/paths.h"
#include "routes/browse/known_folders.h"
#include "util/unicode_case.h"
#include "util/unicode_class.h"

namespace routes::gcode_watch {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Lower case, because is_gcode_name compares them with a lowered name. The longer suffix is needed
// as well: "a.gcode.3mf" does not end in ".gcode", and a plain "a.3mf" must not match.
constexpr std::string_view _GCODE_BROWSE_EXTS[] = {".gcode.3mf", ".gcode"};

// A directory entry with its type and lowered name worked out once, so that sorting neither asks
// the disk nor lowers names again. With both flags false it is something else, such as a broken
// link, and the listing skips it.
struct Entry {
    std::string name;
    std::string sort_key;
    fs::path path;
    bool is_directory = false;
    bool is_regular = false;
};

// The system may report refused access with either code.
bool is_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

[[noreturn]] void fail_listing(const std::error_code& ec, const fs::path& target) {
    if (is_denied(ec)) throw http::HttpError(403, std::string("Zugriff verweigert"));
    throw fs::filesystem_error("cannot list", target, ec);
}

// A broken link or a vanished entry is simply neither.
bool test_type(const fs::directory_entry& entry, bool directory) {
    std::error_code ec;
    // Both tests follow links, so a link to a folder counts as a folder. An error other than
    // refused access leaves the result false.
    const bool is = directory ? entry.is_directory(ec) : entry.is_regular_file(ec);
    if (ec && is_denied(ec)) throw http::HttpError(403, std::string("Zugriff verweigert"));
    return is;
}

std::vector<Entry> sorted_entries(const fs::path& target) {
    std::vector<Entry> entries;
    std::error_code ec;
    // Constructor and increment report through ec instead of throwing. The loop stops at the first
    // error and the check after it throws, so a folder read only in part is not passed off as
    // complete.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        Entry entry{it->path().filename().string(), {}, it->path(), false, false};
        entry.sort_key = util::to_lower_utf8(entry.name);
        entry.is_directory = test_type(*it, true);
        entry.is_regular = !entry.is_directory && test_type(*it, false);
        entries.push_back(std::move(entry));
    }
    if (ec) fail_listing(ec, target);
    // Folders come first, then names without regard to case. The stable sort leaves names with
    // equal keys, such as "A" and "a", in the order the directory gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_directory != b.is_directory) return a.is_directory;
        return a.sort_key < b.sort_key;
    });
    return entries;
}

bool is_gcode_name(const std::string& name) {
    const std::string lower = util::ascii_lower(name);
    return std::any_of(std::begin(_GCODE_BROWSE_EXTS), std::end(_GCODE_BROWSE_EXTS),
                       [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

// Has the form of a folder listing, with current and parent empty because these folders share no
// parent in the browser.
Json starting_list() {
    Json items = Json::array();
    for (const Json& folder : routes::browse::get_gcode_default_folders()) {
        items.push_back(
            Json{{"name", folder["name"]}, {"path", folder["path"]}, {"type", "directory"}});
    }
    return Json{{"current", ""}, {"parent", ""}, {"items", items}};
}

fs::path target_folder(const std::string& path) {
    // A NUL cannot occur in a path and would cut it short in system calls, so the text is refused
    // before it is resolved.
    if (path.find('\0') != std::string::npos) {
        throw http::HttpError(404, std::string("Pfad nicht gefunden"));
    }
    fs::path target;
    std::error_code ec;
    try {
        target = platform::resolve_path(path);
    } catch (const fs::filesystem_error& error) {
        if (is_denied(error.code())) throw http::HttpError(403, std::string("Zugriff verweigert"));
        throw http::HttpError(404, std::string("Pfad nicht gefunden"));
    }
    const fs::file_status status = fs::status(target, ec);
    // Refused access is tested first, or the next line would report it as a missing path.
    if (ec && is_denied(ec)) throw http::HttpError(403, std::string("Zugriff verweigert"));
    if (ec || !fs::exists(status)) throw http::HttpError(404, std::string("Pfad nicht gefunden"));
    if (!fs::is_directory(status)) throw http::HttpError(400, std::string("Kein Ordner"));
    return target;
}

}  // namespace

http::Response api_gcode_browse(http::Request& req) {
    const std::string& path = req.query_text("path");
    if (path.empty()) return http::Response::json(starting_list());
    const fs::path target = target_folder(path);
    Json items = Json::array();
    for (const Entry& entry : sorted_entries(target)) {
        if (entry.name.starts_with('.')) continue;
        if (entry.is_directory) {
            items.push_back(
                Json{{"name", entry.name}, {"path", entry.path.string()}, {"type", "directory"}});
        } else if (entry.is_regular && is_gcode_name(entry.name)) {
            std::error_code ec;
            // The file may have vanished since it was listed. On failure file_size returns the
            // largest value of its type, so ec decides and 0 is sent instead.
            const std::uintmax_t size = fs::file_size(entry.path, ec);
            items.push_back(Json{{"name", entry.name},
                                 {"path", entry.path.string()},
                                 {"type", "file"},
                                 {"size", ec ? 0 : size}});
        }
    }
    const fs::path parent = target.parent_path();
    Json answer = Json::object();
    answer["current"] = target.string();
    // The root is its own parent, and an empty text marks that nothing lies above it. For "/gcode"
    // the parent is "/", and for "/" it is empty, which as a path leads back to the starting list.
    answer["parent"] = parent == target ? std::string() : parent.string();
    answer["items"] = std::move(items);
    return http::Response::json(answer);
}

}  // namespace routes::gcode_watch
