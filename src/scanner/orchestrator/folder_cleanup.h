// The clean-up of a library folder that leaves the library: its file rows
// with their tag, category and print-log rows, the folder's own row and pins,
// its thumbnails, and the thumbnails no remaining row owns. Run by the API
// when a folder is removed, and by the scanner on "cancel" and after a
// cancelled scan; repeatable, and it never fails its caller.
#pragma once

#include <chrono>
#include <string>

namespace scanner::orchestrator {

// Orphan thumbnails younger than this are left alone: a scan or single-file
// job writes its thumbnails before it commits the rows that name them.
inline constexpr std::chrono::minutes kOrphanMinAge{60};

// Refuses an empty folder and "/" (they would match the whole library).
// Logs "  🧹 Cleaned up N entries for: <folder>" (with " (+K orphan
// thumbnails)") or "  ⚠ Cleanup error for <folder>: <error>".
void _cleanup_folder(const std::string& folder_path, const std::string& db_path,
                     const std::string& thumb_dir);

}  // namespace scanner::orchestrator
