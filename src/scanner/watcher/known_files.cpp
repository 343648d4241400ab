/*
 * Keeps the last accepted stamp of each tracked path and works out what a fresh folder snapshot
 * changes about it. A poll runs compare, may extend the result with add_untracked_absent, and
 * hands it to take_vanished; forget_absent and merge then bring the baseline up to the snapshot.
 * Until merge runs, the same differences turn up again in the next compare. The comparison's
 * indices point into the snapshot it was made from, so both must be passed on together.
 */
#include "scanner/watcher/known_files.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

namespace scanner::watcher {

const FileStamp* KnownFiles::find(const std::string& path) const {
    auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second.stamp;
}

std::uint64_t KnownFiles::mark_present(const FolderSnapshot& snapshot,
                                       SnapshotComparison* comparison) {
    // A new number for each pass makes all older marks stale without resetting them. Numbers start
    // at 1, so an entry created with 0 never counts as seen.
    const std::uint64_t mark = ++comparisons_;
    for (std::size_t i = 0; i < snapshot.files.size(); ++i) {
        const auto& [path, stamp] = snapshot.files[i];
        auto found = files_.find(path);
        if (found == files_.end()) {
            if (comparison) comparison->new_files.push_back(i);
            continue;
        }
        found->second.seen = mark;
        // A path with another stamp is marked as well: it is changed, not absent.
        if (comparison && !(found->second.stamp == stamp)) comparison->changed_files.push_back(i);
    }
    return mark;
}

std::vector<std::string> KnownFiles::unmarked_in_folder(const FolderSnapshot& snapshot,
                                                        std::string_view folder,
                                                        std::uint64_t mark) const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : files_) {
        // Without the saw_place_of test, files in a part of the folder that the walk did not see
        // would count as gone.
        if (entry.seen != mark && belongs_to_folder(path, folder) && snapshot.saw_place_of(path)) {
            paths.push_back(path);
        }
    }
    return paths;
}

SnapshotComparison KnownFiles::compare(const FolderSnapshot& snapshot, std::string_view folder) {
    SnapshotComparison comparison;
    const std::uint64_t mark = mark_present(snapshot, &comparison);
    comparison.absent = unmarked_in_folder(snapshot, folder, mark);
    return comparison;
}

void KnownFiles::merge(const FolderSnapshot& snapshot,
                       const std::function<bool(const std::string&)>& keep_old) {
    for (const auto& [path, stamp] : snapshot.files) {
        auto found = files_.find(path);
        const bool differs = found == files_.end() || !(found->second.stamp == stamp);
        // keep_old is asked only where the stamp differs. A new path it holds back stays
        // untracked, so a later compare lists it as new again.
        if (!differs || (keep_old && keep_old(path))) continue;
        if (found == files_.end()) {
            files_.emplace(path, Entry{stamp, 0});
        } else {
            found->second.stamp = stamp;
        }
    }
}

void KnownFiles::forget_absent(const FolderSnapshot& snapshot, std::string_view folder,
                               const std::function<bool(const std::string&)>& keep) {
    const std::uint64_t mark = mark_present(snapshot);
    // The loop runs over copied paths, so erasing from files_ does not disturb it.
    for (const std::string& path : unmarked_in_folder(snapshot, folder, mark)) {
        if (!keep || !keep(path)) files_.erase(path);
    }
}

void KnownFiles::forget_outside(const std::vector<std::string>& folders) {
    std::erase_if(files_, [&](const auto& item) {
        // With an empty list none_of is true for every path, and the whole baseline is dropped.
        return std::none_of(folders.begin(), folders.end(), [&](const std::string& folder) {
            return belongs_to_folder(item.first, folder);
        });
    });
}

void KnownFiles::forget_folder(std::string_view folder) {
    std::erase_if(files_, [&](const auto& item) { return belongs_to_folder(item.first, folder); });
}

void add_untracked_absent(SnapshotComparison& comparison, const KnownFiles& known,
                          const FolderSnapshot& snapshot, std::string_view folder,
                          const std::vector<std::string>& indexed_paths) {
    std::vector<const std::string*> untracked;
    for (const std::string& path : indexed_paths) {
        // Tracked paths are left out because compare has already judged them; taking them here
        // could list a path twice.
        if (belongs_to_folder(path, folder) && !known.find(path) && snapshot.saw_place_of(path)) {
            untracked.push_back(&path);
        }
    }
    if (untracked.empty()) return;
    std::unordered_set<std::string_view> walked;
    // The set holds views of the snapshot's own strings, so it must not outlive the snapshot.
    for (const auto& [path, stamp] : snapshot.files) walked.insert(path);
    for (const std::string* path : untracked) {
        if (!walked.contains(*path)) comparison.absent.push_back(*path);
    }
}

VanishedFiles take_vanished(KnownFiles& known, const FolderSnapshot& snapshot,
                            const SnapshotComparison& comparison,
                            const std::function<bool(const std::string&)>& is_locked,
                            const std::function<bool(const std::string&)>& drive_away) {
    VanishedFiles vanished;
    if (comparison.absent.empty()) return vanished;
    // Size and time together stand in for identity: if a.stl (500 bytes, time 1000) is gone and a
    // new b.stl has the same pair, a.stl leaves the baseline but is not put in to_delete.
    std::set<std::pair<std::int64_t, double>> new_stamps;
    for (std::size_t index : comparison.new_files) {
        const auto& [path, stamp] = snapshot.files[index];
        if (!is_locked(path)) new_stamps.emplace(stamp.size, stamp.mtime);
    }
    for (const std::string& path : comparison.absent) {
        if (is_locked(path) || (drive_away && drive_away(path))) {
            vanished.kept.insert(path);
            continue;
        }
        // Null for paths that add_untracked_absent brought in; with no stamp to match, they go to
        // to_delete. The pointer leads into the baseline, so the rename test has to come before
        // the erase.
        const FileStamp* stamp = known.find(path);
        const bool renamed = stamp && new_stamps.contains({stamp->size, stamp->mtime});
        known.erase(path);
        if (!renamed) vanished.to_delete.push_back(path);
    }
    return vanished;
}

}  // namespace scanner::watcher
