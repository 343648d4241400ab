// On-demand analysis of a 3MF model: one read of the archive, one lumrender
// run for figures, object list, object pictures and the main picture, the
// embedded previews and model pictures stored, and the row updated.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "routes/files/analysis_common.h"

namespace routes::files {

// {"ok", "no_mesh"} without model data, else {"ok", "triangle_count",
// "vertex_count", "object_count", "bbox", "tmf_objects", "thumbnail"}. A
// forced run whose render gives no figures changes no row and answers 500.
nlohmann::ordered_json _do_analyze(const AnalysisRow& row, bool force);

}  // namespace routes::files
