// The clean-up of a library folder that leaves the library: its file rows
// with their tag, category and print-log rows, the folder's own row and pins,
// its thumbnails, and the thumbnails no remaining row owns. Run by the API
// when a folder is removed, and by the scanner on "cancel" and after a
// cancelled scan; repeatable, and it never fails its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace scanner::orchestrator {

// Orphan thumbnails younger than this are left alone: a scan or single-file
// job writes its thumbnails before it commits the rows that name them.
inline constexpr std::chrono::minutes kOrphanMinAge{60};

// Refuses an empty folder and "/" (they would match the whole library).
// Logs "  🧹 Cleaned up N entries for: <folder>" (with " (+K orphan
// thumbnails)") or "  ⚠ Cleanup error for <folder>: <error>".
void _cleanup_folder(const std::string& folder_path, const std::string& db_path,
                     const std::string& thumb_dir);

// A file as the clean-up finds its images: the main thumbnail, and the object
// renders and pictures named after its image stem (from the thumbnail name,
// else from the file name and hash).
struct IndexedFile {
    std::int64_t id = 0;
    std::string thumbnail_path;
    std::string file_hash;
    std::string filename;
};

// After a cancelled scan of folder_path whose pool has ended: deletes the
// images of the files it processed but never wrote to the database, except
// those a row of another library folder shows (a file with the same name and
// content elsewhere). Reads the rows through conn; never fails its caller.
void remove_unwritten_images(core::sqlite::Connection& conn, const std::string& folder_path,
                             const std::string& thumb_dir, const std::vector<IndexedFile>& files);

}  // namespace scanner::orchestrator
