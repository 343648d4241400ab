/*
 * Finds the drives to offer by picking from the mount table what lies directly below a few base
 * folders. drive_mount_points() asks the replacement source when one is set; otherwise it hands
 * the text of read_mountinfo() and the folders of drive_bases() to mount_points_below(), which
 * works on its arguments alone. The replacement source is state shared by the process, kept under
 * a mutex.
 */
#include "platform/drives.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/mounts.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_source_lock;
std::function<std::vector<fs::path>()> g_source;

std::string user_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings lie in `buffer`, so the name is copied into the returned string before
    // the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

std::vector<fs::path> drive_bases() {
    std::vector<fs::path> bases;
    const std::string user = user_name();
    // A user name with a "/" would point outside the media folders.
    if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
        bases.push_back(fs::path("/media") / user);
        bases.push_back(fs::path("/run/media") / user);
    }
    bases.emplace_back("/mnt");
    return bases;
}

std::string read_mountinfo() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<fs::path> mount_points_below(std::string_view mountinfo,
                                         const std::vector<fs::path>& bases) {
    std::vector<std::vector<fs::path>> per_base(bases.size());
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::optional<std::string> point = mount_point_of_line(line);
        if (!point) continue;
        const fs::path path(*point);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            // "/mnt/" has the parent "/mnt" too but no file name, so the first test keeps out a
            // base itself. "/mnt/a/b" has the parent "/mnt/a" and does not match.
            if (path.has_filename() && path.parent_path() == bases[i]) {
                per_base[i].push_back(path);
                break;
            }
        }
    }
    std::vector<fs::path> points;
    for (auto& found : per_base) {
        std::sort(found.begin(), found.end());
        // unique() drops only neighbours that are equal, so the sort must come first.
        found.erase(std::unique(found.begin(), found.end()), found.end());
        points.insert(points.end(), found.begin(), found.end());
    }
    return points;
}

std::vector<fs::path> drive_mount_points() {
    std::function<std::vector<fs::path>()> source;
    {
        std::lock_guard guard(g_source_lock);
        // Copied under the lock and called after it is released, so a source may itself call
        // set_drive_mount_points_source() without a deadlock.
        source = g_source;
    }
    if (source) return source();
    return mount_points_below(read_mountinfo(), drive_bases());
}

void set_drive_mount_points_source(std::function<std::vector<fs::path>()> source) {
    std::lock_guard guard(g_source_lock);
    g_source = std::move(source);
}

}  // namespace platform
