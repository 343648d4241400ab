// Finding the renderer programs trirender, polyrender and lumrender, testing
// what they can do, and the framed message shown when one is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanner::renderer {

// Each finder searches once per process (beside the running program, then its
// bin/, then the absolute PATH entries) and caches the outcome, found or not.
std::optional<std::filesystem::path> _find_native_renderer();  // trirender
std::optional<std::filesystem::path> _find_3mf_renderer();     // lumrender
std::optional<std::filesystem::path> _find_obj_renderer();     // polyrender
// lumrender when found, else trirender, else none.
std::optional<std::filesystem::path> _find_3mf_binary();
bool has_native_renderer();

// Throws std::runtime_error carrying the framed German missing-renderer
// message when any of the three programs is missing.
void require_native_renderers();

// Runs trirender without arguments and looks for its usage title:
// (true, "OK (<path>)") or (false, reason). Never throws.
std::pair<bool, std::string> _test_native_renderer(double timeout = 5.0);

// Whether the 3MF program names "--render-3mf" in its usage; tested once per
// process. Never throws.
bool _has_render_3mf_support(double timeout = 5.0);

// The folders searched, in order: program_dir, program_dir/bin, then every
// absolute entry of path_env (empty and relative entries are skipped).
std::vector<std::filesystem::path> renderer_search_folders(const std::filesystem::path& program_dir,
                                                           std::string_view path_env);

// For tests: forgets every cached search and the 3MF capability; with
// folders given, later searches look only there.
void reset_discovery(std::optional<std::vector<std::filesystem::path>> folders = std::nullopt);

}  // namespace scanner::renderer
