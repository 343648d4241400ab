// Scan options of this process: the thumbnail size, whether hidden folders are
// skipped, whether every 3MF file gets the full analysis, and the excluded
// folders with the test whether a file lies inside one. Each process starts
// from the defaults; configure_scanner is the one writer.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner::config {

// Edge length in pixels of every thumbnail asked of the native renderers.
inline constexpr int _thumb_size = 256;

struct ScanOptions {
    bool ignore_hidden = true;
    bool full_3mf_analysis = false;
    // Folders as the user wrote them; none clears the list.
    std::optional<std::vector<std::string>> exclude_paths;
};

// Replaces all three settable options at once: a call with the defaults
// restores the defaults. Blank entries of exclude_paths are left out (one
// would otherwise exclude every file); the others get a trailing "/".
void configure_scanner(const ScanOptions& options = {});

// The same from the configuration file's raw values: each flag takes Python's
// truth value of its JSON value (a non-empty text is true, even "false"),
// exclude_paths null clears the list. Throws
// std::invalid_argument when exclude_paths is neither null nor a list of
// texts; the two flags have taken effect by then, the old list stays.
void configure_scanner(const nlohmann::json& ignore_hidden, const nlohmann::json& full_3mf_analysis,
                       const nlohmann::json& exclude_paths);

// Sets the options from the configuration file (through core::config's
// cache): "ignore_hidden" (true when absent), "full_3mf_analysis" (false when
// absent) and "exclude_paths" (none when absent). Throws as the raw-value
// configure_scanner does for an exclude_paths that is not a list of texts.
void apply_scanner_config();

// Current values, read afresh by every scan and every 3MF file.
bool _ignore_hidden_dirs();
bool _full_3mf_analysis();
std::vector<std::string> _exclude_paths();

// True when filepath_str begins with one of the stored excluded folders: a
// plain, case-sensitive prefix test on the text as passed.
bool is_path_excluded(std::string_view filepath_str);

}  // namespace scanner::config
