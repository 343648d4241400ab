/*
 * Reads directories one level at a time for walks that count 3D files. A walk takes the device
 * number of its root from walk_device and passes it to read_directory for each directory, which
 * sorts the entries into subdirectories to enter, files to test by name and directories to leave
 * out. Nothing here recurses or keeps state: the caller builds the next paths with child_key and
 * decides the order.
 */
#include "routes/browse/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/paths.h"
#include "scanner/file_types.h"
#include "util/unicode_class.h"

namespace routes::browse {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_within(std::string_view path, std::string_view root) {
    // The character after the prefix must be a slash, so /proc/1 is within /proc but /process is
    // not. The path is longer than root at that point, so the index is in range.
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The kernel's own trees: their files are no models, and reading some of
// them blocks or never ends.
bool is_system_tree(std::string_view path) {
    return is_within(path, "/proc") || is_within(path, "/sys") || is_within(path, "/dev");
}

enum class EntryKind { enter, leave_out, file };

// What an entry is, by its type from the listing where that suffices.
EntryKind classify(int dir_fd, const dirent& entry, const std::string& path, dev_t device) {
    struct stat own {};
    if (entry.d_type != DT_DIR && entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return EntryKind::file;
    }
    // Directories need this call too, since the listing carries no device number. The entry itself
    // is examined, not its target, so that links to directories, which could lead in circles, are
    // recognised and left out.
    if (::fstatat(dir_fd, entry.d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::file;
    if (S_ISLNK(own.st_mode)) {
        struct stat target {};
        bool to_dir = ::fstatat(dir_fd, entry.d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        return to_dir ? EntryKind::leave_out : EntryKind::file;
    }
    if (!S_ISDIR(own.st_mode)) return EntryKind::file;
    if (own.st_dev != device || is_system_tree(path)) return EntryKind::leave_out;
    return EntryKind::enter;
}

}  // namespace

bool is_3d_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return false;
    return scanner::is_model_ending(util::ascii_lower(name.substr(dot)));
}

std::optional<dev_t> walk_device(const std::string& root) {
    const std::string resolved = platform::resolve_path(root).string();
    if (is_system_tree(resolved)) return std::nullopt;
    struct stat info {};
    if (::stat(root.empty() ? "." : root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return info.st_dev;
}

std::optional<DirectoryCounts> read_directory(const std::string& dir, dev_t device,
                                              SkipDirectory skip) {
    const int fd =
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // From here the handle owns fd and closes it; only when fdopendir fails must it be closed by
    // hand.
    DirHandle handle(::fdopendir(fd));
    if (!handle) {
        ::close(fd);
        return std::nullopt;
    }
    DirectoryCounts counts;
    while (true) {
        // readdir returns null both at the end and on failure, and classify may leave errno set,
        // so it is cleared before each call. The test after the loop then discards the partial
        // counts of a failed listing.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        switch (classify(fd, *entry, child_key(dir, name), device)) {
            case EntryKind::enter:
                if (skip == nullptr || !skip(name)) counts.subdirs.push_back(name);
                break;
            case EntryKind::file:
                if (is_3d_file_name(name)) ++counts.files_3d;
                break;
            case EntryKind::leave_out:
                break;
        }
    }
    if (errno != 0) return std::nullopt;
    return counts;
}

std::string child_key(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;  // the working directory's key
    return parent.ends_with('/') ? parent + name : parent + "/" + name;
}

}  // namespace routes::browse
