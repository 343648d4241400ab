// The sidebar's folder tree: one root per library folder that has visible
// files, and below it the folders on the way to every directory holding
// visible files, each with its own file and new-file counts.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace routes::folders {

// [{"path", "name", "count", "new_count", "direct_count", "children",
// "exists"}], children {"path", "name", "count", "new_count", "children",
// "exists"}; built from one grouped query, nothing cached.
nlohmann::ordered_json api_folder_tree();

}  // namespace routes::folders
