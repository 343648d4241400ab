// The 3MF renderer run: lumrender (or trirender without it) draws a 3MF model
// from its namespace-stripped model documents, optionally one picture per
// object. Never throws: every failure is logged and gives an empty result.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scanner/renderer/render_record.h"

namespace scanner::renderer {

// One lumrender run on a 3MF model: xml_chunks go to its standard input; with
// a non-empty per_object_prefix it also draws one picture per object.
RenderResult _native_render_3mf(const std::vector<std::string>& xml_chunks,
                                const std::filesystem::path& output_path, int size = 256,
                                int max_tris = 500000,
                                const std::filesystem::path& per_object_prefix = {},
                                double timeout = 90.0);

}  // namespace scanner::renderer
