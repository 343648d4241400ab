// The folder walk of the library watchers: the size and modification time of
// every model file below one library folder, in walk order, together with
// what the walk could not see (folders that could not be listed, files whose
// status could not be read), so that a file missing from an incomplete walk
// is never taken for a deleted one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanner::watcher {

// Size in bytes and modification time in seconds since the epoch.
struct FileStamp {
    std::int64_t size = 0;
    double mtime = 0.0;
    bool operator==(const FileStamp&) const = default;
};

// ".stl", ".3mf", ".obj", ".step", ".stp", ".f3d" or ".gcode" as the last
// suffix of the name, in any case; the dot of that suffix must be neither
// the first nor the last character (".stl" alone has no suffix).
bool is_model_file_name(std::string_view name);

// The folder text, "/" and the name; no "/" is added after a text that
// already ends in one.
std::string join_path(std::string_view folder, std::string_view name);

// A path lies in a folder when it begins with the folder's text without its
// trailing "/" characters, followed by "/": /lib/3D holds /lib/3D/sub/a.stl
// but not /lib/3D-alt/a.stl, "/" holds every absolute path, "" nothing.
bool belongs_to_folder(std::string_view path, std::string_view folder);

struct FolderSnapshot {
    // Path text (the folder text joined with the names below it) and stamp,
    // folders top-down, files of a folder before its sub-folders.
    std::vector<std::pair<std::string, FileStamp>> files;
    // Folders that could not be opened or whose listing broke off.
    std::vector<std::string> unlisted_folders;
    // Model files that were listed but whose status could not be read.
    std::vector<std::string> unreadable_files;

    bool complete() const { return unlisted_folders.empty() && unreadable_files.empty(); }
    // False when the walk did not see where the path would be: below a folder
    // it could not list, or a file whose status it could not read. Only a
    // path for which this holds may be judged vanished when it is missing.
    bool saw_place_of(std::string_view path) const;
};

struct SnapshotOptions {
    // Files and sub-folders (their path with a final "/") for which this
    // answers true are left out; sub-folders are not entered. The top folder
    // itself is not tested. None: nothing is excluded.
    std::function<bool(std::string_view path)> is_excluded;
};

// One walk of the tree below folder_path. Links to folders are not followed
// (the top folder may itself be one); a link to a file counts with the
// status of its target; only regular files are recorded. Never fails: what
// cannot be read is named in the result.
FolderSnapshot snap_folder(const std::string& folder_path, const SnapshotOptions& options = {});

}  // namespace scanner::watcher
