/*
 * Reads a folder into a DirectoryListing and looks up entries relative to the open folder.
 * list_directory passes its descriptor to the directory stream, then classifies entries through
 * type_of_entry, which needs a status read only when the listing leaves the type unknown. The
 * stream stays open in the returned listing, so entry_status requires a listing whose dir is not
 * null.
 */
#include "scanner/watcher/directory_listing.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace scanner::watcher {

namespace {

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::file;
    if (S_ISDIR(mode)) return EntryType::folder;
    if (S_ISLNK(mode)) return EntryType::link;
    return EntryType::other;
}

EntryType type_of_entry(int folder_fd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG:
            return EntryType::file;
        case DT_DIR:
            return EntryType::folder;
        case DT_LNK:
            return EntryType::link;
        case DT_UNKNOWN:
            break;
        default:
            return EntryType::other;
    }
    struct stat status {};
    if (fstatat(folder_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryType::other;
    }
    return type_of_mode(status.st_mode);
}

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

DirectoryListing list_directory(const std::string& path, bool follow_link) {
    DirectoryListing listing;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return listing;
    // On success the stream owns fd and closes it with the listing; on failure ownership stays
    // here, hence the explicit close.
    listing.dir.reset(fdopendir(fd));
    if (!listing.dir) {
        ::close(fd);
        return listing;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = readdir(listing.dir.get());
        if (entry == nullptr) {
            listing.complete = errno == 0;
            return listing;
        }
        if (is_dot_entry(entry->d_name)) continue;
        listing.entries.push_back({entry->d_name, type_of_entry(listing.fd(), *entry)});
    }
}

std::optional<struct stat> entry_status(const DirectoryListing& listing, const std::string& name) {
    struct stat status {};
    if (fstatat(listing.fd(), name.c_str(), &status, 0) != 0) return std::nullopt;
    return status;
}

double modification_seconds(const struct stat& status) {
    return static_cast<double>(status.st_mtim.tv_sec) +
           static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace scanner::watcher
