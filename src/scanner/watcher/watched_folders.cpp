/*
 * Extracts the watched folder paths from a configuration value and tests whether a path exists.
 */
#include "scanner/watcher/watched_folders.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

namespace scanner::watcher {

namespace {

std::string entry_path(const nlohmann::ordered_json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    auto path = entry.find("path");
    return path != entry.end() && path->is_string() ? path->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::vector<std::string>> watched_folder_paths(
    const nlohmann::ordered_json& entries) {
    if (!entries.is_array()) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& entry : entries) {
        // One entry of a wrong type rejects the whole list: ["a", 5] gives none, while ["a", {}]
        // gives "a" and an empty text.
        if (!entry.is_string() && !entry.is_object()) return std::nullopt;
        paths.push_back(entry_path(entry));
    }
    return paths;
}

bool folder_exists(const std::string& path) {
    std::error_code error;
    // The overload with an error code returns false on a failure instead of throwing.
    return !path.empty() && std::filesystem::exists(path, error);
}

}  // namespace scanner::watcher
