/*
 * Decides whether a path taken from a record lies below one of a set of known folders. The folders
 * are gathered from the configuration, the database and the import folder, then resolved once when
 * a LibraryPlaces is built; each path asked about is resolved the same way before it is compared.
 * Whatever cannot be resolved counts as no place, so a bad root admits nothing and a bad path is
 * refused. Folders registered later need a new object.
 */
#include "routes/trash/record_places.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc/child_log.h"
#include "core/startup.h"
#include "platform/paths.h"
#include "routes/gcode_watch/known_gcode.h"
#include "routes/trash/destinations.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

// The configuration's folders; none when it cannot be read (the table still has them).
std::vector<std::string> configured_library_folders() {
    try {
        return core::config::get_library_roots();
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> library_folder_rows() {
    // The texts are copied out of the rows, so the result does not depend on the session once it
    // ends.
    return core::database::db_session([](core::database::Connection& conn) {
        std::vector<std::string> folders;
        for (const auto& row : conn.execute("SELECT dirpath FROM library_folders"))
            folders.push_back(row[0].as_text());
        return folders;
    });
}

// The library folders of the configuration and the table, and the import folder.
std::vector<std::string> registered_places() {
    std::vector<std::string> folders = configured_library_folders();
    for (std::string& folder : library_folder_rows()) folders.push_back(std::move(folder));
    folders.push_back(core::startup::imported_folder().string());
    return folders;
}

std::optional<fs::path> resolved_or_none(const std::string& path) {
    // A relative path is turned away before resolving, as it would otherwise depend on the working
    // directory.
    if (path.empty() || path.find('\0') != std::string::npos || !fs::path(path).is_absolute())
        return std::nullopt;
    try {
        return platform::resolve_path(path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string record_text(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    // A missing member, a number or a null all give the same empty text, which admits then refuses
    // like any other path that is not absolute.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

LibraryPlaces LibraryPlaces::registered() { return LibraryPlaces(registered_places()); }

LibraryPlaces LibraryPlaces::registered_and_gcode_folders() {
    std::vector<std::string> folders = registered_places();
    for (std::string& folder : gcode_watch::gcode_watch_folders())
        folders.push_back(std::move(folder));
    return LibraryPlaces(folders);
}

LibraryPlaces::LibraryPlaces(const std::vector<std::string>& folders) {
    // A folder found in both the configuration and the table, or reached through two links,
    // resolves to one path and is kept once.
    std::set<fs::path> unique;
    for (const std::string& folder : folders)
        if (const auto root = resolved_or_none(folder)) unique.insert(*root);
    roots_.assign(unique.begin(), unique.end());
}

bool LibraryPlaces::admits(const std::string& path) const {
    const auto resolved = resolved_or_none(path);
    if (!resolved) return false;
    // With the root "/lib", "/lib/a/b.stl" is admitted and "/lib" itself is not. Without roots
    // every path is refused.
    for (const fs::path& root : roots_)
        if (*resolved != root && lies_inside(*resolved, root)) return true;
    return false;
}

bool LibraryPlaces::admits_original(const nlohmann::ordered_json& record,
                                    const std::string& logger) const {
    const std::string path = record_text(record, "original_path");
    if (admits(path)) return true;
    core::ipc::log(core::ipc::LogLevel::warning, logger,
                   "Eintrag mit Ort außerhalb der Bibliotheken übergangen: " + path + " (" +
                       record_text(record, "trash_path") + ")");
    return false;
}

}  // namespace routes::trash
