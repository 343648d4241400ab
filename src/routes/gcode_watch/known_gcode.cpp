/*
 * Decides whether a path from a request may be imported. The path as given is first compared with
 * the notification queue and the indexed rows; failing that, its resolved form must have a G-code
 * name and lie in a watched or library folder. The watched folders are read anew on each call, so
 * a changed configuration counts at once.
 */
#include "routes/gcode_watch/known_gcode.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/gcode_notifications.h"
#include "platform/paths.h"
#include "routes/browse/known_folders.h"
#include "util/unicode_class.h"

namespace routes::gcode_watch {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool is_queued(const std::string& path) {
    for (const Json& record : core::ipc_bridge::get_gcode_notifications()) {
        // A record without the member yields null, which equals no path.
        if (record.value("gcode_path", Json()) == path) return true;
    }
    return false;
}

bool is_indexed(const std::string& path) {
    return core::database::db_session([&](core::database::Connection& conn) {
        return !conn.execute("SELECT id FROM stl_files WHERE filepath = ? AND file_type = 'gcode'",
                             {path})
                    .empty();
    });
}

bool has_gcode_name(const fs::path& path) {
    const std::string name = util::ascii_lower(path.filename().string());
    return name.ends_with(".gcode") || name.ends_with(".gcode.3mf");
}

// Compares the direct parent only: with the folder /g, /g/a.gcode passes and /g/sub/a.gcode does
// not. Both sides are resolved, so a linked folder still matches.
bool lies_in_gcode_folder(const fs::path& resolved) {
    for (const std::string& folder : gcode_watch_folders()) {
        if (resolved.parent_path() == platform::resolve_path(folder)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> gcode_watch_folders() {
    std::vector<std::string> folders;
    for (const Json& folder : routes::browse::get_gcode_default_folders()) {
        folders.push_back(folder.at("path").get<std::string>());
    }
    const Json custom = core::config::load_config().value("gcode_watch_folders", Json::array());
    if (!custom.is_array()) return folders;
    for (const Json& folder : custom) {
        // An entry may be a plain string or an object with "path"; entries of other shapes and
        // empty paths are skipped.
        const Json path = folder.is_object() ? folder.value("path", Json()) : folder;
        if (path.is_string() && !path.get<std::string>().empty()) {
            folders.push_back(path.get<std::string>());
        }
    }
    return folders;
}

bool is_known_gcode(const std::string& path) {
    if (is_queued(path) || is_indexed(path)) return true;
    const fs::path resolved = platform::resolve_path(path);
    // Tests the name of the link's target, not of the link: x.gcode pointing to notes.txt is
    // refused.
    if (!has_gcode_name(resolved)) return false;
    return lies_in_gcode_folder(resolved) ||
           !core::config::_resolve_library_folder(resolved.string(),
                                                  core::config::get_library_roots())
                .empty();
}

}  // namespace routes::gcode_watch
