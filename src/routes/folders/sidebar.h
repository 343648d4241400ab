// The sidebar's figures in one answer: totals, new and favourite files, the
// rating distribution, counts per file type, print figures, tags and
// categories with their visible files, the materials, printers and nozzles of
// embedded prints, and the imported-files folder when it holds files.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace routes::folders {

// {"counts", "tags", "categories", "materials", "printers", "nozzles",
// "imported_folder"} from one connection; reads only.
nlohmann::ordered_json api_sidebar_data();

}  // namespace routes::folders
