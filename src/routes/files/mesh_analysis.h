// On-demand analysis of single-mesh files and pictures of CAD files: an STL
// or OBJ file measured and drawn by one renderer run, a STEP or F3D file
// given a fresh thumbnail. Each updates its row and answers a summary.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "routes/files/analysis_common.h"

namespace routes::files {

// Figures, mesh check, voxel grid and thumbnail of an STL or OBJ file. A
// forced run whose render gives no figures changes nothing and answers 500.
nlohmann::ordered_json _do_analyze_stl(const AnalysisRow& row, bool force);

// {"ok", "thumbnail", "render_time_ms"} for a STEP, STP or F3D file.
nlohmann::ordered_json _do_analyze_nonmesh(const AnalysisRow& row);

}  // namespace routes::files
