// Where a file goes when it enters or leaves a trash folder: its place
// relative to its library folder, a free name when that place is taken, and
// the checks that keep every move inside the folder it is meant for.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace routes::trash {

// Whether path lies inside folder, or is it: whole components compared
// after "." and ".." are removed, case-sensitive.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The file's place below library_folder when it lies inside it, else the
// bare file name (the last component of filename).
std::filesystem::path relative_destination(const std::string& filepath,
                                           const std::string& library_folder,
                                           const std::string& filename);

// Whether anything, a dangling link included, exists at path.
bool is_taken(const std::filesystem::path& path);

// wanted when free, else stem + infix + n + suffix for the first free n from 1
// on, in the same folder, the stem cut short where the name would exceed 255
// bytes; only the last suffix counts ("a.gcode_1.3mf"). A
// path in reserved (chosen for a move that has not run yet) is not free.
// Throws std::filesystem::filesystem_error (EEXIST) when n up to 9,999 are
// all taken, as every name is in a folder that cannot be examined.
std::filesystem::path free_name(const std::filesystem::path& wanted, std::string_view infix,
                                const std::set<std::filesystem::path>& reserved = {});

// Whether candidate is wanted or a name that free_name gives for it with
// infix: in the same folder, the (perhaps cut) stem, infix, a counter from 1
// on and the suffix.
bool is_free_name_of(const std::filesystem::path& candidate, const std::filesystem::path& wanted,
                     std::string_view infix);

// Whether the path, with its links followed, lies below the folder (also
// resolved), the folder itself excluded. False when either cannot be examined.
bool resolves_inside(const std::string& path, const std::filesystem::path& folder);

// "source_locked" for a refused access or a file in use (EACCES, EPERM,
// EBUSY), "unknown_fs_error" for every other failure of a move.
std::string move_failure_reason(const std::error_code& error);

}  // namespace routes::trash
