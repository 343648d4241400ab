// The library folders a watcher polls, as the configuration lists them:
// "library_folders" holds path texts or objects whose "path" holds one.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace scanner::watcher {

// The path text of every entry, in order and with repetitions: a text as it
// is, an object's "path" (empty when missing or not a text). None when the
// value is not a list or holds an entry that is neither text nor object.
std::optional<std::vector<std::string>> watched_folder_paths(const nlohmann::ordered_json& entries);

// True when something exists under the path (links followed); a failing
// test counts as nothing there.
bool folder_exists(const std::string& path);

}  // namespace scanner::watcher
