// The machine's drives as the folder browser offers them: the mount points
// directly below /media/<user>, /run/media/<user> and /mnt (where desktops
// and administrators mount removable and extra disks), read from the
// process's mount table.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The drive mount points of this machine, for the current user: the bases
// in the order above, each base's mount points by name. An unmounted drive
// (an empty mount folder) is not among them.
std::vector<std::filesystem::path> drive_mount_points();

// The mount points of a /proc/self/mountinfo text that lie directly below
// one of the bases, in base order and then by name; each once.
std::vector<std::filesystem::path> mount_points_below(
    std::string_view mountinfo, const std::vector<std::filesystem::path>& bases);

// Replaces the system's list (tests); an empty function restores it.
void set_drive_mount_points_source(std::function<std::vector<std::filesystem::path>()> source);

}  // namespace platform
