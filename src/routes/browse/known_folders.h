// The user's standard folders and the drives as the folder browser offers
// them (the quick links), the real Desktop folder for the desktop shortcut,
// and the default folders watched for sliced G-code. Standard folders come
// from the XDG user folders; nothing is cached.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace routes::browse {

// The folder of a known-folder key ("Desktop", "Downloads", "Documents",
// "3D Objects") as the XDG user folders name it; nothing for a key without
// an XDG folder ("3D Objects") or an unknown one.
std::optional<std::filesystem::path> _get_known_folder(std::string_view key);

// [{"name", "path", "icon", "stl_count"}]: Home, the standard folders that
// exist, then "Laufwerk <name>" for each drive mount point.
nlohmann::ordered_json api_browse_quick();

// The Desktop folder; the last fallback, home/Desktop, need not exist.
std::filesystem::path get_real_desktop_path();

// [{"name", "path"}] of the existing Downloads, Desktop and Documents folders.
nlohmann::ordered_json get_gcode_default_folders();

}  // namespace routes::browse
