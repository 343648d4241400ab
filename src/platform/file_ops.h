// File operations that never lose or half-write what the user owns.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace platform {

// Moves source to target without ever replacing an existing target
// (renameat2 RENAME_NOREPLACE; across file systems a copy to a temporary
// sibling keeping the times, linked into place, then the source unlinked).
// Throws std::filesystem::filesystem_error (EEXIST when the target exists);
// on failure the source is kept and the target unchanged.
void move_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes the bytes to a temporary sibling, fsyncs it, renames it over the
// target and fsyncs the folder. Throws std::filesystem::filesystem_error.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// One mutex per file path in this process: the writers of one file take it.
std::mutex& path_mutex(const std::filesystem::path& path);

}  // namespace platform
