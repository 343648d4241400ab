// The sidebar's folder tree: one root per library folder that has visible
// files, and below it the folders on the way to every directory holding
// visible files, each with the models and new models that its listing shows
// (its own and those of every folder below it, G-code files not counted).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace routes::folders {

// [{"path", "name", "count", "new_count", "direct_count", "children",
// "exists"}], children {"path", "name", "count", "new_count", "children",
// "exists"}; "direct_count" counts the root directory's own models. Built from
// one grouped query, nothing cached.
nlohmann::ordered_json api_folder_tree();

}  // namespace routes::folders
