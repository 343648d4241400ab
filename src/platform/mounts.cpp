/*
 * Finds where a file system begins by comparing device numbers along a path, and lists the mounts
 * under a folder from the kernel's mount table. place_of climbs towards the root on the path's
 * text, asking device_of at each step. mount_points_below resolves the folder's links first, since
 * the table holds resolved paths, then maps each match back to the caller's spelling and confirms
 * it by device number. Nothing is cached, so each call looks at the system afresh.
 */
#include "platform/mounts.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace platform {

namespace {

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The mount table writes space, tab, newline and backslash as "\ooo".
std::string unescape_mount_path(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash with three octal digits after it is decoded: "\040" gives 0*64 + 4*8 +
        // 0 = 32, a space. Any other backslash is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
            is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Every mount point of this process's mount table, in table order.
std::vector<std::string> mount_table() {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (auto point = mount_point_of_line(line)) points.push_back(std::move(*point));
    }
    return points;
}

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> mount_point_of_line(const std::string& line) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    return unescape_mount_path(field);
}

std::optional<dev_t> device_of(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

std::optional<Place> place_of(const std::string& path) {
    const std::optional<dev_t> device = device_of(path);
    if (!device) return std::nullopt;
    std::string root = without_trailing_slash(path);
    // The climb ends at "/", which is its own parent, or at "" for a relative path. An ancestor
    // that cannot be seen yields no device, which differs too and stops it.
    for (std::string parent = parent_of(root); !parent.empty() && parent != root;
         parent = parent_of(root)) {
        if (device_of(parent) != device) break;
        root = parent;
    }
    return Place{*device, root};
}

std::vector<std::string> mount_points_below(const std::string& folder) {
    const std::string spelled = without_trailing_slash(folder);
    const std::optional<std::string> real = real_path(spelled);
    if (!real) return {};
    std::vector<std::string> found;
    for (const std::string& point : mount_table()) {
        if (!is_strictly_below(point, *real)) continue;
        // With folder "/data/link" resolving to "/srv/x", the point "/srv/x/usb" becomes
        // "/data/link/usb". The two "/" cases keep exactly one slash at the join.
        const std::string inside =
            (spelled == "/" ? "" : spelled) + point.substr(*real == "/" ? 0 : real->size());
        const std::optional<dev_t> device = device_of(inside);
        // Drops a point that cannot be seen and one on its parent's device, such as a bind mount
        // from the same file system.
        if (device && device != device_of(parent_of(inside))) found.push_back(inside);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string without_trailing_slash(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool is_strictly_below(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    // The slash check keeps "/a/bc" from counting as below "/a/b".
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

}  // namespace platform
