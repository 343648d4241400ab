/*
 * Opens the folder behind a file path, or a folder path, in the desktop's file manager once it is
 * known to lie in a registered library folder. The file path is tried first, and the folder path
 * counts only when the first names nothing that exists. Either way the folder is resolved before
 * the check and that resolved path is handed to the opener.
 */
#include "routes/folders/open_folder.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/database.h"
#include "http/response.h"
#include "platform/desktop_open.h"
#include "platform/paths.h"

namespace routes::folders {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Guards g_opener, which may be replaced while another thread opens a folder.
std::mutex g_opener_lock;
std::function<void(const fs::path&)> g_opener;

void open_in_file_manager(const fs::path& folder) {
    // The function is copied under the lock and called without it, so a slow opener holds up
    // nobody and may itself call set_folder_opener without a deadlock.
    std::function<void(const fs::path&)> opener;
    {
        std::lock_guard guard(g_opener_lock);
        opener = g_opener;
    }
    if (opener) {
        opener(folder);
        return;
    }
    try {
        platform::open_with_desktop(folder.string());
    } catch (const std::exception& e) {
        throw http::HttpError(500, "Konnte Ordner nicht öffnen: " + std::string(e.what()));
    }
}

std::vector<fs::path> library_roots() {
    const auto rows = core::database::db_session([](core::database::Connection& conn) {
        return conn.execute("SELECT dirpath FROM library_folders");
    });
    std::vector<fs::path> roots;
    for (const auto& row : rows) {
        // Roots are resolved here because _is_within_library compares them as they are; rows
        // without a path are skipped.
        if (!row[0].is_null()) roots.push_back(platform::resolve_path(row[0].as_text()));
    }
    return roots;
}

// Errors that mean the text names no reachable entry. Others, such as a denied permission, are no
// proof of absence, and status_of throws them.
bool is_missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument ||
           ec == std::errc::too_many_symbolic_link_levels;
}

// The entry's status; not_found where the path names nothing usable.
fs::file_status status_of(const std::string& text) {
    // A NUL would cut the path short in the system call. The default status has the type none,
    // which neither exists nor is_directory accepts.
    if (text.empty() || text.find('\0') != std::string::npos) return fs::file_status();
    std::error_code ec;
    fs::file_status status = fs::status(text, ec);
    if (ec && !is_missing(ec)) throw fs::filesystem_error("cannot examine", text, ec);
    return ec ? fs::file_status(fs::file_type::not_found) : status;
}

// The folder that holds the entry (a trailing "/" names the entry itself).
fs::path containing_folder(const std::string& text) {
    std::string trimmed = text;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    // Without the trimming, the parent of "/a/b/" would be "/a/b"; with it, the parent is "/a".
    return fs::absolute(trimmed).parent_path();
}

[[noreturn]] void refuse() {
    throw http::HttpError(403, std::string("Pfad nicht in einer registrierten Bibliothek"));
}

}  // namespace

bool _is_within_library(const fs::path& p, const std::vector<fs::path>& roots) {
    const fs::path resolved = platform::resolve_path(p.string());
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        // The root matches when all its components are used up: "/lib" fits "/lib/a", but not
        // "/lib2", which differs in its second component. Without roots nothing matches.
        auto [root_end, path_end] =
            std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        return root_end == root.end();
    });
}

Json api_open_folder(const std::string& filepath, const std::string& path) {
    const std::vector<fs::path> roots = library_roots();
    // An existing filepath settles the request: if it lies outside the library the answer is 403,
    // and path is not tried.
    if (fs::exists(status_of(filepath))) {
        const fs::path folder = platform::resolve_path(containing_folder(filepath).string());
        if (!_is_within_library(folder, roots)) refuse();
        open_in_file_manager(folder);
        return Json{{"opened", filepath}};
    }
    if (fs::is_directory(status_of(path))) {
        const fs::path folder = platform::resolve_path(path);
        if (!_is_within_library(folder, roots)) refuse();
        open_in_file_manager(folder);
        return Json{{"opened", path}};
    }
    throw http::HttpError(404, std::string("Pfad nicht gefunden"));
}

// An opening already under way keeps the function it copied; the new one serves later calls.
void set_folder_opener(std::function<void(const fs::path&)> opener) {
    std::lock_guard guard(g_opener_lock);
    g_opener = std::move(opener);
}

}  // namespace routes::folders
