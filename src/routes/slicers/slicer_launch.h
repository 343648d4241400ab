// Starting a configured slicer with a file: the entry's argument template is
// split by the POSIX shell word rules, each token that is exactly "{file}"
// becomes the file's path, and the program runs detached, never through a
// shell; opening a library file in the slicer chosen by its position.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace routes::slicers {

// [slicer_path, tokens...] with every "{file}" token replaced by file.
// Throws util::ShellSplitError for a template that does not split.
std::vector<std::string> slicer_command(const std::string& slicer_path,
                                        const std::string& args_template, const std::string& file);

// The configured slicer list ("slicers"; absent or null: empty).
nlohmann::ordered_json configured_slicers();

// The entry at index, or the first one when index is outside the list.
const nlohmann::ordered_json& chosen_slicer(const nlohmann::ordered_json& slicers,
                                            std::int64_t index);

// The entry's "path" when it names something that exists; else HttpError
// 404 "Slicer nicht gefunden: <path>".
std::string existing_slicer_path(const nlohmann::ordered_json& entry);

// Starts the entry's program with the file (standard streams on /dev/null,
// no inherited descriptors, its own session). Throws HttpError 500
// "Slicer-Start fehlgeschlagen: <reason>".
void start_slicer(const nlohmann::ordered_json& entry, const std::string& slicer_path,
                  const std::string& file);

// {"opened": filepath, "slicer": name} after starting the chosen slicer with
// the library file; HttpError 400/404/500 as the checks fail.
nlohmann::ordered_json api_open_slicer(std::int64_t file_id, std::int64_t slicer_index);

}  // namespace routes::slicers
