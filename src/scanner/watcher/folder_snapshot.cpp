/*
 * Walks a folder tree with an explicit stack and records the stamp of each model file, while
 * noting apart what could not be listed or read. snap_folder lends a Walk the options and the
 * snapshot to fill; visit handles one folder and pushes its sub-folders, record_file one file.
 * saw_place_of later consults the two failure lists. Paths are compared as plain text throughout,
 * so a path asked about must be spelled as the walk joined it.
 */
#include "scanner/watcher/folder_snapshot.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "scanner/watcher/directory_listing.h"

namespace scanner::watcher {

namespace {

bool equals_lower(std::string_view text, std::string_view lower) {
    // The four-iterator form also compares lengths, so ".st" does not match ".stl". Only the first
    // text is folded, and only A to Z, so the second must already be lower-case.
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

std::string_view strip_trailing_slashes(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return folder;
}

class Walk {
  public:
    Walk(const SnapshotOptions& options, FolderSnapshot& snapshot)
        : options_(options), snapshot_(snapshot) {}

    void run(const std::string& top) {
        pending_.push_back(top);
        bool is_top = true;
        while (!pending_.empty()) {
            // Moved out before the pop, because visit pushes onto pending_ and a reference into
            // the vector would not survive that.
            const std::string folder = std::move(pending_.back());
            pending_.pop_back();
            visit(folder, is_top);
            is_top = false;
        }
    }

  private:
    bool excluded(std::string_view path) const {
        return options_.is_excluded && options_.is_excluded(path);
    }

    void visit(const std::string& folder, bool is_top) {
        const DirectoryListing listing = list_directory(folder, is_top);
        if (!listing.complete) snapshot_.unlisted_folders.push_back(folder);
        // A listing that broke off may still have its directory open; the entries it did deliver
        // are then recorded although the folder is named as unlisted.
        if (!listing.dir) return;
        std::vector<std::string> sub_folders;
        for (const DirectoryEntry& entry : listing.entries) {
            if (entry.type == EntryType::folder) {
                sub_folders.push_back(join_path(folder, entry.name));
            } else if (entry.type != EntryType::other && is_model_file_name(entry.name)) {
                record_file(listing, folder, entry.name);
            }
        }
        // Pushed in reverse, so that they are visited in listing order.
        for (auto sub = sub_folders.rbegin(); sub != sub_folders.rend(); ++sub) {
            // An excluded folder is dropped with its whole subtree and not noted as unlisted, so
            // on its account saw_place_of does not answer false for paths below it.
            if (!excluded(*sub + "/")) pending_.push_back(std::move(*sub));
        }
    }

    void record_file(const DirectoryListing& listing, const std::string& folder,
                     const std::string& name) {
        std::string path = join_path(folder, name);
        if (excluded(path)) return;
        const std::optional<struct stat> status = entry_status(listing, name);
        if (!status) {
            // A file gone since the listing is simply absent; any other
            // failure leaves its state unknown.
            if (errno != ENOENT) snapshot_.unreadable_files.push_back(std::move(path));
            return;
        }
        if (!S_ISREG(status->st_mode)) return;  // a link to a folder or a device
        snapshot_.files.emplace_back(
            std::move(path),
            FileStamp{static_cast<std::int64_t>(status->st_size), modification_seconds(*status)});
    }

    const SnapshotOptions& options_;
    FolderSnapshot& snapshot_;
    std::vector<std::string> pending_;
};

}  // namespace

bool is_model_file_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kModelSuffixes = {
        ".stl", ".3mf", ".obj", ".step", ".stp", ".f3d", ".gcode"};
    // The last dot decides: "part.gcode.3mf" is tested as ".3mf".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    const std::string_view suffix = name.substr(dot);
    return std::any_of(kModelSuffixes.begin(), kModelSuffixes.end(),
                       [&](std::string_view model) { return equals_lower(suffix, model); });
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + name.size() + 1);
    path += folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

bool belongs_to_folder(std::string_view path, std::string_view folder) {
    // Tested before stripping, because "/" is also stripped to nothing and yet must hold absolute
    // paths.
    if (folder.empty()) return false;
    const std::string_view base = strip_trailing_slashes(folder);
    // The length test guards the index. For /lib/3D the base has 7 characters, and in
    // /lib/3D-alt/a.stl the character at index 7 is "-", not "/".
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool FolderSnapshot::saw_place_of(std::string_view path) const {
    if (std::find(unreadable_files.begin(), unreadable_files.end(), path) !=
        unreadable_files.end()) {
        return false;
    }
    return std::none_of(unlisted_folders.begin(), unlisted_folders.end(),
                        [&](const std::string& folder) { return belongs_to_folder(path, folder); });
}

FolderSnapshot snap_folder(const std::string& folder_path, const SnapshotOptions& options) {
    FolderSnapshot snapshot;
    Walk(options, snapshot).run(folder_path);
    return snapshot;
}

}  // namespace scanner::watcher
