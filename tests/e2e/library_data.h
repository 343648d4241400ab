// Files and rows of end-to-end tests: copies of the real test data, the model
// files of a folder and the stl_files rows the scanner wrote for it.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/sqlite.h"

namespace e2e {

// Copies the folder tree `from` to `to` (created when missing).
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// The paths of the model files a scan indexes (STL, 3MF, OBJ, STEP, F3D)
// below `folder`; plain G-code files are not among them.
std::set<std::string> model_files(const std::filesystem::path& folder);

// What a test checks of one stl_files row; empty texts for NULL.
struct FileRow {
    std::string thumbnail_path;
    std::string file_hash;
    long long triangle_count = 0;
};

// The stl_files rows below `folder` in the database of the data directory,
// by filepath.
std::map<std::string, FileRow> rows_under(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& folder);

// Another program on the data directory's database that holds its write
// lock for as long as the connection lives (made when missing).
core::sqlite::Connection hold_database_locked(const std::filesystem::path& data_dir);

}  // namespace e2e
