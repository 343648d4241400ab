// Files and rows of end-to-end tests: programs placed into a folder of their
// own, copies of the real test data, the model files of a folder and the
// stl_files rows the scanner wrote for it.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace e2e {

// Hard-links (or copies) the program into `folder`, so that it runs as a
// program of that folder.
std::filesystem::path place_program(const std::filesystem::path& program,
                                    const std::filesystem::path& folder);

// Copies the folder tree `from` to `to` (created when missing).
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// The paths of the model files (STL, OBJ, 3MF, G-code) below `folder`.
std::set<std::string> model_files(const std::filesystem::path& folder);

// The stl_files rows below `folder` in the database of the data directory:
// filepath -> thumbnail_path ("" for none).
std::map<std::string, std::string> rows_under(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& folder);

}  // namespace e2e
