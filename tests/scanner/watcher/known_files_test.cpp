/*
 * Checks the bookkeeping between two walks with invented snapshots, without touching a disk. Files
 * enter through merge(); compare() then sorts a new snapshot into new, changed and absent files of
 * one folder, leaving the stored stamps alone. take_vanished() works on that result and decides
 * which absent files to delete, which to keep tracking and which to treat as renamed. The
 * comparison holds indices into the snapshot's files, so the two have to be passed on together and
 * the snapshot must stay unchanged.
 */
#include "scanner/watcher/known_files.h"

#include <gtest/gtest.h>

#include <set>

namespace scanner::watcher {
namespace {

using Strings = std::vector<std::string>;

// With the two last lists left empty, the snapshot stands for a walk that saw everything, so a
// missing path really counts as absent.
FolderSnapshot snapshot_of(std::vector<std::pair<std::string, FileStamp>> files,
                           Strings unlisted = {}, Strings unreadable = {}) {
    return FolderSnapshot{std::move(files), std::move(unlisted), std::move(unreadable)};
}

Strings paths_at(const FolderSnapshot& snapshot, const std::vector<std::size_t>& indices) {
    Strings paths;
    // New and changed files are given as positions in the snapshot, absent ones as paths, since an
    // absent file has no position there.
    for (std::size_t index : indices) paths.push_back(snapshot.files[index].first);
    return paths;
}

// touched.stl differs by half a second and grown.stl by one byte; either difference alone makes a
// file changed. "/3D-alt/other.stl" is missing from the snapshot too, but lies outside the
// compared folder and so is not absent.
TEST(KnownFiles, ComparisonFindsNewChangedAndAbsentFilesOfTheFolderOnly) {
    KnownFiles known;
    known.merge(snapshot_of({{"/3D/same.stl", {1, 10.0}},
                             {"/3D/touched.stl", {1, 10.0}},
                             {"/3D/grown.stl", {1, 10.0}},
                             {"/3D/gone.stl", {1, 10.0}},
                             {"/3D-alt/other.stl", {1, 10.0}}}));
    const FolderSnapshot now = snapshot_of({{"/3D/same.stl", {1, 10.0}},
                                            {"/3D/touched.stl", {1, 10.5}},
                                            {"/3D/grown.stl", {2, 10.0}},
                                            {"/3D/new.stl", {3, 11.0}}});
    const SnapshotComparison comparison = known.compare(now, "/3D");
    EXPECT_EQ(paths_at(now, comparison.new_files), Strings{"/3D/new.stl"});
    EXPECT_EQ(paths_at(now, comparison.changed_files),
              (Strings{"/3D/touched.stl", "/3D/grown.stl"}));
    EXPECT_EQ(comparison.absent, Strings{"/3D/gone.stl"});
    // As the old stamp stays, the same change is found again by the next comparison until a merge
    // takes it in.
    EXPECT_EQ(known.find("/3D/touched.stl")->mtime, 10.0) << "a comparison changes no stamp";
}

// An unlisted folder hides what lies below it at any depth, here b.stl and deep/c.stl. An
// unreadable entry hides that one file. What remains of the four is a.stl.
TEST(KnownFiles, NothingBelowWhatTheWalkCouldNotSeeIsAbsent) {
    KnownFiles known;
    known.merge(snapshot_of({{"/3D/a.stl", {1, 1}},
                             {"/3D/locked/b.stl", {1, 1}},
                             {"/3D/locked/deep/c.stl", {1, 1}},
                             {"/3D/unread.stl", {1, 1}}}));
    const FolderSnapshot partial = snapshot_of({}, {"/3D/locked"}, {"/3D/unread.stl"});
    EXPECT_EQ(known.compare(partial, "/3D").absent, Strings{"/3D/a.stl"});
    EXPECT_TRUE(known.compare(snapshot_of({}, {"/3D"}), "/3D").absent.empty());

    // Forgetting follows the same rule as comparing: 4 known files less a.stl leave 3, and the
    // files that could not be seen stay tracked.
    known.forget_absent(partial, "/3D");
    EXPECT_EQ(known.size(), 3u);
    EXPECT_EQ(known.find("/3D/a.stl"), nullptr);
}

TEST(KnownFiles, MergeKeepsTheOldStampWhereAsked) {
    KnownFiles known;
    known.merge(snapshot_of({{"/3D/a.stl", {1, 1}}, {"/3D/b.stl", {1, 1}}}));
    const auto keep_locked = [](const std::string& path) { return path != "/3D/b.stl"; };
    // The predicate answers true where the old state is to stay. So a.stl keeps {1, 1} and b.stl
    // takes {2, 2}. For c.stl there is no old stamp to keep, so it is not added and remains new
    // for the next comparison.
    known.merge(snapshot_of({{"/3D/a.stl", {2, 2}}, {"/3D/b.stl", {2, 2}}, {"/3D/c.stl", {2, 2}}}),
                keep_locked);
    EXPECT_EQ(*known.find("/3D/a.stl"), (FileStamp{1, 1}));
    EXPECT_EQ(*known.find("/3D/b.stl"), (FileStamp{2, 2}));
    EXPECT_EQ(known.find("/3D/c.stl"), nullptr);
}

TEST(KnownFiles, ForgettingByFolders) {
    KnownFiles known;
    known.merge(
        snapshot_of({{"/3D/a.stl", {1, 1}}, {"/3D-alt/b.stl", {1, 1}}, {"/x/c.stl", {1, 1}}}));
    // "/3D-alt/b.stl" survives because the folder name has to be followed by a separator.
    known.forget_folder("/3D");
    EXPECT_EQ(known.size(), 2u);
    // The argument names the folders to retain. The empty name retains nothing, so "/x/c.stl" goes
    // and "/3D-alt/b.stl" is left.
    known.forget_outside({"/3D-alt", ""});
    EXPECT_EQ(known.size(), 1u);
    EXPECT_NE(known.find("/3D-alt/b.stl"), nullptr);
}

// A vanished file whose size and time turn up under a new path counts as renamed: {7, 70} and {8,
// 80} do so here. Such files are in neither result list, which leaves their rows to the rescan,
// but they do leave the known files.
TEST(TakeVanished, LockedFilesStayAndRenamedFilesAreLeftToTheRescan) {
    KnownFiles known;
    known.merge(snapshot_of({{"/3D/deleted.stl", {5, 50}},
                             {"/3D/locked.stl", {6, 60}},
                             {"/3D/old name.stl", {7, 70}},
                             {"/3D/moved.stl", {8, 80}}}));
    // "locked copy.stl" has the stamp {5, 50} of the deleted file. It would pass for its new name
    // if it were not locked, and deleted.stl would then escape deletion.
    const FolderSnapshot now = snapshot_of({{"/3D/new name.stl", {7, 70}},
                                            {"/3D/sub/moved.stl", {8, 80}},
                                            {"/3D/locked copy.stl", {5, 50}}});
    const SnapshotComparison comparison = known.compare(now, "/3D");
    const auto locked = [](const std::string& path) {
        return path == "/3D/locked.stl" || path == "/3D/locked copy.stl";
    };
    const VanishedFiles vanished = take_vanished(known, now, comparison, locked, {});
    EXPECT_EQ(vanished.to_delete, Strings{"/3D/deleted.stl"})
        << "a new file that is locked is no rename target";
    EXPECT_EQ(vanished.kept, std::set<std::string>{"/3D/locked.stl"});
    // Of the four files just the locked one is still tracked, so a later poll can judge it once
    // the lock has gone.
    EXPECT_EQ(known.size(), 1u);
    EXPECT_NE(known.find("/3D/locked.stl"), nullptr);
}

// The last argument is asked about an absent file before it is given up. A yes keeps the file
// tracked and out of to_delete, as for a drive that is not connected; b.stl gets a no and is
// deleted.
TEST(TakeVanished, FilesTheirDriveKeepsStayTracked) {
    KnownFiles known;
    known.merge(snapshot_of({{"/3D/nas/a.stl", {1, 1}}, {"/3D/b.stl", {1, 1}}}));
    const FolderSnapshot now = snapshot_of({});
    std::vector<std::string> asked;
    const VanishedFiles vanished = take_vanished(
        known, now, known.compare(now, "/3D"), [](const std::string&) { return false; },
        [&](const std::string& path) {
            asked.push_back(path);
            return path.starts_with("/3D/nas/");
        });
    EXPECT_EQ(vanished.to_delete, Strings{"/3D/b.stl"});
    EXPECT_EQ(vanished.kept, std::set<std::string>{"/3D/nas/a.stl"});
    EXPECT_EQ(known.size(), 1u);
    // One question for either absent file. A locked file is not at issue here, as the lock test
    // answers false throughout.
    EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace scanner::watcher
