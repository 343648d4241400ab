// Opening one object of a 3MF model in a configured slicer: the object's
// mesh is written as a binary STL file into the user's export folder and the
// slicer is started with that file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace routes::slicers {

// {"opened": export path, "slicer": name, "object_name": name}; HttpError
// 400/404/500 with the texts of each failed check.
nlohmann::ordered_json api_open_slicer_object(std::int64_t file_id, std::int64_t slicer_index,
                                              std::int64_t object_index);

}  // namespace routes::slicers
