// The STL batch run: many STL files through one trirender --batch process,
// one job line per file, one JSON reply line per file. Never throws: every
// failure is logged and gives an empty result for the files concerned.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scanner/renderer/render_record.h"

namespace scanner::renderer {

struct BatchItem {
    std::filesystem::path input;
    std::filesystem::path output;
};

// One trirender --batch run for many STL files; a result for every input path
// (keyed by its text). The time budget is timeout_per_file per file, at
// least min_total_timeout in all.
std::map<std::string, RenderResult> _native_batch_render_stl(const std::vector<BatchItem>& items,
                                                             int size = 256, int max_tris = 500000,
                                                             double timeout_per_file = 30.0,
                                                             double min_total_timeout = 30.0);

}  // namespace scanner::renderer
