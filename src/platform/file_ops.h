// File operations that never lose or half-write what the user owns.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace platform {

// Moves source to target without ever replacing an existing target
// (renameat2 RENAME_NOREPLACE; across file systems a copy to a temporary
// sibling keeping the times, linked into place, then the source unlinked).
// Across file systems only regular files move. Throws
// std::filesystem::filesystem_error (EEXIST when the target exists); on
// failure the source is kept and the target unchanged.
void move_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes the bytes to a temporary sibling, fsyncs it, renames it over the
// target and fsyncs the folder. The file gets `mode` when given, else the
// mode of the file it replaces, else the usual 0666 less the umask (a secret
// is written with 0600 from its first byte on). Throws
// std::filesystem::filesystem_error; the target is then unchanged.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// One mutex per file path in this process: the writers of one file take it.
std::mutex& path_mutex(const std::filesystem::path& path);

}  // namespace platform
