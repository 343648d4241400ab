// The baseline of a library watcher: the stamp of every model file it tracks
// across all watched folders, keyed by path text, against which each poll
// compares a fresh folder snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scanner/watcher/folder_snapshot.h"

namespace scanner::watcher {

// What a snapshot shows against the baseline.
struct SnapshotComparison {
    std::vector<std::size_t> new_files;      // indices into the snapshot's files
    std::vector<std::size_t> changed_files;  // same path, other size or time
    // Tracked paths of the folder that the snapshot lacks although it saw
    // where they would be: the candidates for deletion.
    std::vector<std::string> absent;
};

class KnownFiles {
  public:
    std::size_t size() const { return files_.size(); }
    const FileStamp* find(const std::string& path) const;

    // Compares one folder's snapshot with the tracked files of that folder.
    SnapshotComparison compare(const FolderSnapshot& snapshot, std::string_view folder);

    void erase(const std::string& path) { files_.erase(path); }

    // Takes the snapshot's stamps, except for paths for which keep_old
    // answers true: those keep their tracked stamp, or stay untracked.
    void merge(const FolderSnapshot& snapshot,
               const std::function<bool(const std::string&)>& keep_old = {});

    // Forgets the folder's tracked paths that the snapshot lacks and whose
    // place it saw, unless keep answers true for them.
    void forget_absent(const FolderSnapshot& snapshot, std::string_view folder,
                       const std::function<bool(const std::string&)>& keep = {});

    // Forgets every path that lies in none of the folders.
    void forget_outside(const std::vector<std::string>& folders);
    // Forgets every path of the folder.
    void forget_folder(std::string_view folder);

  private:
    // Marks the tracked paths that the snapshot holds; returns the mark.
    std::uint64_t mark_present(const FolderSnapshot& snapshot,
                               SnapshotComparison* comparison = nullptr);
    std::vector<std::string> unmarked_in_folder(const FolderSnapshot& snapshot,
                                                std::string_view folder, std::uint64_t mark) const;

    struct Entry {
        FileStamp stamp;
        std::uint64_t seen = 0;  // the comparison that last found the path
    };
    std::unordered_map<std::string, Entry> files_;
    std::uint64_t comparisons_ = 0;
};

struct VanishedFiles {
    std::vector<std::string> to_delete;  // their rows go
    std::set<std::string> kept;          // absent, but still tracked
};

// Takes the folder's vanished files out of the baseline. An absent path
// stays tracked while it is locked or its drive is not there (drive_away;
// asked only for paths that are not locked); every other one leaves the
// baseline, and its row is to go, except for a file that looks renamed or
// moved within the folder (a new file of the comparison that is not locked
// has its size and time): its row is left to the folder's rescan, which
// carries the user's data over to the new name.
VanishedFiles take_vanished(KnownFiles& known, const FolderSnapshot& snapshot,
                            const SnapshotComparison& comparison,
                            const std::function<bool(const std::string&)>& is_locked,
                            const std::function<bool(const std::string&)>& drive_away);

// Adds to the comparison's absent paths the indexed paths of the folder that
// the baseline does not track and the snapshot lacks although it saw their
// place: files that a scan indexed between two walks and that were gone
// again by the second.
void add_untracked_absent(SnapshotComparison& comparison, const KnownFiles& known,
                          const FolderSnapshot& snapshot, std::string_view folder,
                          const std::vector<std::string>& indexed_paths);

}  // namespace scanner::watcher
