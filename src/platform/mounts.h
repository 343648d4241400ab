// Which drive a path lies on: its device number, the folder where that
// drive's file system begins above it, and the mount points below a folder.
// The library uses them to tell an unmounted drive from a folder the user
// emptied.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// st_dev of what path names (links followed); nothing when it cannot be
// seen (missing, no access, I/O error).
std::optional<dev_t> device_of(const std::string& path);

// The mount point of one /proc/self/mountinfo line (its fifth field, with
// the kernel's "\ooo" escapes undone); nothing for a line that has none.
std::optional<std::string> mount_point_of_line(const std::string& line);

// The highest folder of path's ancestry (path itself included) that lies on
// the same device as path: the mount point that holds it. Nothing when path
// cannot be seen.
struct Place {
    dev_t device = 0;
    std::string mount_root;
};
std::optional<Place> place_of(const std::string& path);

// The mount points strictly below folder, spelled below folder as given
// (folder may pass through links), each one a folder whose device differs
// from its parent's; sorted, without duplicates. Empty when the mount table
// cannot be read.
std::vector<std::string> mount_points_below(const std::string& folder);

// The text before the last "/" of a path without trailing "/": its parent
// folder ("/" for a name at the root, "" for a text without "/").
std::string parent_of(const std::string& path);

// Path texts without trailing "/" ("/" stays), and the test whether path
// lies strictly below folder (both in that form).
std::string without_trailing_slash(const std::string& path);
bool is_strictly_below(const std::string& path, const std::string& folder);

}  // namespace platform
