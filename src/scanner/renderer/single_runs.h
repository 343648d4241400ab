// Single renderer runs: one STL file through trirender, one OBJ file through
// polyrender, and an in-memory triangle list piped to trirender. The runs
// never throw: every failure is logged and gives an empty result.
#pragma once

#include <array>
#include <filesystem>
#include <span>

#include "scanner/renderer/render_record.h"

namespace scanner::renderer {

using Triangle = std::array<Vec3, 3>;

// Pipes the triangles to trirender --stdin. True only when it exited 0 and a
// fresh non-empty PNG is at output_path. Logs nothing.
bool _native_render_triangles(std::span<const Triangle> triangles,
                              const std::filesystem::path& output_path, int size = 256,
                              int max_tris = 500000, double timeout = 30.0);

// One trirender run on an STL file (files under 134 bytes are not run).
RenderResult _native_parse_and_render(const std::filesystem::path& stl_path,
                                      const std::filesystem::path& output_path, int size = 256,
                                      int max_tris = 500000, double timeout = 30.0);

// One polyrender run on an OBJ file.
RenderResult _native_parse_and_render_obj(const std::filesystem::path& obj_path,
                                          const std::filesystem::path& output_path, int size = 256,
                                          int max_tris = 500000, double timeout = 30.0);

// True when the file can hold a binary STL model of one triangle (134 bytes).
bool large_enough_stl(const std::filesystem::path& path);

}  // namespace scanner::renderer
