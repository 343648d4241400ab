// Showing a model file's folder, or a folder, in the user's file manager
// (xdg-open, platform::open_with_desktop). Only places inside a registered
// library folder are opened.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace routes::folders {

// Opens the folder that holds filepath when that names an existing entry,
// else the folder path; answers {"opened": the member as sent}. Throws
// http::HttpError 403 "Pfad nicht in einer registrierten Bibliothek" outside
// every library folder (the library_folders rows), 404 "Pfad nicht gefunden"
// when neither names an existing place of its kind, 500 "Konnte Ordner nicht
// öffnen: <reason>" when xdg-open cannot be started or reports that nothing
// could open the folder.
nlohmann::ordered_json api_open_folder(const std::string& filepath, const std::string& path);

// Whether p, resolved, is one of the roots or lies below one: whole path
// components, case-sensitive. The roots are resolved already.
bool _is_within_library(const std::filesystem::path& p,
                        const std::vector<std::filesystem::path>& roots);

// Replaces the start of the file manager (tests); an empty function restores
// xdg-open.
void set_folder_opener(std::function<void(const std::filesystem::path& folder)> opener);

}  // namespace routes::folders
