/*
 * Finds the user's standard folders and the drives and turns them into JSON lists of names and
 * paths. One constant table ties each key to its shown name and its platform lookup; the functions
 * differ in what they do when a lookup finds nothing or the folder does not exist. Every call asks
 * the platform again, so a changed folder or a newly mounted drive shows up in the next answer.
 */
#include "routes/browse/known_folders.h"

#include <nlohmann/json.hpp>
#include <string>

#include "platform/drives.h"
#include "platform/file_ops.h"
#include "platform/paths.h"

namespace routes::browse {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct KnownFolder {
    std::string_view key;
    std::string_view shown_name;
    fs::path (*lookup)();  // nullptr: only home/key
};

// In the order of the quick links.
constexpr KnownFolder _KNOWN_FOLDERS[] = {
    {"Desktop", "Desktop", platform::desktop_dir},
    {"Downloads", "Downloads", platform::downloads_dir},
    {"Documents", "Dokumente", platform::documents_dir},
    {"3D Objects", "3D Objects", nullptr},
};

// Falls back to the key under the home folder, so a path comes back in any case, but it may not
// exist; the caller tests that.
fs::path known_or_home(const KnownFolder& folder) {
    if (folder.lookup != nullptr) {
        fs::path found = folder.lookup();
        if (!found.empty()) return found;
    }
    return platform::home_dir() / folder.key;
}

Json quick_link(std::string name, const fs::path& path, const char* icon) {
    return Json{
        {"name", std::move(name)}, {"path", path.string()}, {"icon", icon}, {"stl_count", nullptr}};
}

}  // namespace

std::optional<fs::path> _get_known_folder(std::string_view key) {
    for (const KnownFolder& folder : _KNOWN_FOLDERS) {
        // A key without a lookup is passed over and ends as nothing; there is no home fallback
        // here, unlike in known_or_home.
        if (folder.key != key || folder.lookup == nullptr) continue;
        fs::path found = folder.lookup();
        if (!found.empty()) return found;
    }
    return std::nullopt;
}

Json api_browse_quick() {
    Json links = Json::array();
    links.push_back(quick_link("Home", platform::home_dir(), "home"));
    for (const KnownFolder& folder : _KNOWN_FOLDERS) {
        const fs::path path = known_or_home(folder);
        if (platform::is_present(path))
            links.push_back(quick_link(std::string(folder.shown_name), path, "folder"));
    }
    for (const fs::path& drive : platform::drive_mount_points()) {
        if (platform::is_present(drive)) {
            // The label takes the last path component: /media/usb becomes "Laufwerk usb".
            links.push_back(quick_link("Laufwerk " + drive.filename().string(), drive, "drive"));
        }
    }
    return links;
}

fs::path get_real_desktop_path() {
    // The looked-up folder counts only if it is present; otherwise the English and then the German
    // folder name is tried under home.
    if (auto desktop = _get_known_folder("Desktop"); desktop && platform::is_present(*desktop))
        return *desktop;
    const fs::path home = platform::home_dir();
    for (const char* name : {"Desktop", "Schreibtisch"}) {
        if (platform::is_present(home / name)) return home / name;
    }
    return home / "Desktop";
}

Json get_gcode_default_folders() {
    Json folders = Json::array();
    for (const char* key : {"Downloads", "Desktop", "Documents"}) {
        fs::path path;
        // A folder that is looked up but not present still gets the second chance under home; with
        // neither present the key is left out of the answer.
        if (auto found = _get_known_folder(key); found && platform::is_present(*found)) {
            path = *found;
        } else if (platform::is_present(platform::home_dir() / key)) {
            path = platform::home_dir() / key;
        } else {
            continue;
        }
        folders.push_back(Json{{"name", key}, {"path", path.string()}});
    }
    return folders;
}

}  // namespace routes::browse
