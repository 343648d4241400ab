// One folder's entries as the watchers read them: the open folder (for status
// reads relative to it), each entry's name and type as the listing reports
// it, and whether the listing was read to its end.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scanner::watcher {

enum class EntryType { file, folder, link, other };

struct DirectoryEntry {
    std::string name;
    EntryType type = EntryType::other;
};

struct DirectoryListing {
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir;  // null when the folder could not be opened
    std::vector<DirectoryEntry> entries;
    bool complete = false;  // opened and read to its end without an error

    int fd() const { return dirfd(dir.get()); }
};

// Lists the folder ("." and ".." left out). With follow_link false a path
// whose last component is a link is not opened. An entry whose type the
// listing does not tell is looked up without following links.
DirectoryListing list_directory(const std::string& path, bool follow_link);

// The status of an entry of the listing, following links; none with errno
// set when it cannot be read.
std::optional<struct stat> entry_status(const DirectoryListing& listing, const std::string& name);

double modification_seconds(const struct stat& status);

}  // namespace scanner::watcher
