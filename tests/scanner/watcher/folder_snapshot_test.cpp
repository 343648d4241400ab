/*
 * Walks real temporary trees with snap_folder and checks what the snapshot lists, in what order,
 * and what it admits it could not see. Two plain string rules are tested first: which names count
 * as models and which paths lie below a folder. The tree tests write files with chosen sizes and
 * times, take one snapshot and compare it as a map, so order matters just where position() is
 * asked. The later tests turn on telling "not there" from "not seen": a folder that could not be
 * listed lands in unlisted_folders, and saw_place_of then answers false for what lies below it.
 */
#include "scanner/watcher/folder_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "scanner/watcher/unprivileged.h"
#include "scanner/watcher/watcher_fixture.h"
#include "support/temp_folder.h"

namespace scanner::watcher {
namespace {

namespace fs = std::filesystem;
using watcher_test::write_model;

// Comparing as a map leaves the walk's order out of the comparison. A path listed twice would
// collapse into one entry, so this does not detect duplicates.
std::map<std::string, FileStamp> by_path(const FolderSnapshot& snapshot) {
    return {snapshot.files.begin(), snapshot.files.end()};
}

// A path that is not in the snapshot gives files.size(), which is larger than any real index. An
// EXPECT_LT whose right side is missing would therefore pass, so the tests compare the full map
// before they ask for positions.
std::size_t position(const FolderSnapshot& snapshot, const std::string& path) {
    auto found = std::find_if(snapshot.files.begin(), snapshot.files.end(),
                              [&](const auto& file) { return file.first == path; });
    return static_cast<std::size_t>(found - snapshot.files.begin());
}

// A name needs something in front of its last suffix: ".stl" has nothing there and fails, while
// "..stl" has a single dot there and passes. The suffix is compared whole, so the trailing blank
// in "model.stl " makes it unknown.
TEST(ModelFileName, TheLastSuffixDecidesInAnyCase) {
    const struct {
        const char* name;
        bool model;
    } cases[] = {
        {"Part.STL", true},       {"A.Step", true}, {"print.gcode.3mf", true}, {"x.stp", true},
        {"y.F3D", true},          {"z.obj", true},  {"slice.GCODE", true},     {"notes.txt", false},
        {"model.stl.bak", false}, {".stl", false},  {"model.", false},         {"stl", false},
        {"model.stl ", false},    {"..stl", true},  {"part.gco", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_model_file_name(c.name), c.model) << c.name;
}

// A plain prefix test would put "/lib/3D-alt/c.stl" into "/lib/3D"; the separator after the folder
// prevents that. Trailing slashes on the folder make no difference, "/" holds "/x.stl", an empty
// folder name holds nothing, and a folder does not belong to itself.
TEST(FolderMembership, AFolderHoldsWhatLiesBelowItsPathAndASeparator) {
    const struct {
        const char* path;
        const char* folder;
        bool belongs;
    } cases[] = {
        {"/lib/3D/a.stl", "/lib/3D", true},
        {"/lib/3D/sub/b.stl", "/lib/3D", true},
        {"/lib/3D-alt/c.stl", "/lib/3D", false},
        {"/lib/3D/a.stl", "/lib/3D/", true},
        {"/lib/3D/a.stl", "/lib/3D//", true},
        {"/x.stl", "/", true},
        {"/lib/3D", "/lib/3D", false},
        {"/lib/3Da.stl", "/lib/3D", false},
        {"/x.stl", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(belongs_to_folder(c.path, c.folder), c.belongs) << c.path << " in " << c.folder;
    }
    EXPECT_EQ(join_path("/lib/", "a.stl"), "/lib/a.stl");
    EXPECT_EQ(join_path("/lib", "a.stl"), "/lib/a.stl");
}

TEST(FolderSnapshot, RecordsModelFilesTopDownWithTheirSizeAndTime) {
    test_support::TempFolder temp;
    const fs::path lib = temp / "lib";
    // Fractions such as .25 and .5 are exact in binary, so the stamps can be compared for equality
    // after their way through the file system.
    write_model(lib / "a.STL", 3, 1000.25);
    write_model(lib / "print.gcode.3mf", 5, 1001);
    write_model(lib / "notes.txt", 1, 1000);
    write_model(lib / ".stl", 1, 1000);
    write_model(lib / "model.stl.bak", 1, 1000);
    // A folder may carry a model suffix. It has to be entered like other folders and must not be
    // listed as a file itself.
    write_model(lib / "models.stl" / "inner.obj", 7, 1002);
    write_model(lib / ".hidden" / "h.step", 2, 1003);
    write_model(lib / "_under" / "u.stp", 2, 1004);
    write_model(lib / "sub" / "b.f3d", 4, 1005);
    write_model(lib / "sub" / "deep" / "c.gcode", 6, 1006.5);

    // The folder is passed with a trailing slash, and the expected paths still have a single
    // separator after it.
    const FolderSnapshot snapshot = snap_folder(lib.string() + "/");
    const std::string top = lib.string() + "/";
    const std::map<std::string, FileStamp> expected = {
        {top + "a.STL", {3, 1000.25}},
        {top + "print.gcode.3mf", {5, 1001}},
        {top + "models.stl/inner.obj", {7, 1002}},
        {top + ".hidden/h.step", {2, 1003}},
        {top + "_under/u.stp", {2, 1004}},
        {top + "sub/b.f3d", {4, 1005}},
        {top + "sub/deep/c.gcode", {6, 1006.5}},
    };
    EXPECT_EQ(by_path(snapshot), expected);
    EXPECT_TRUE(snapshot.complete());
    // A folder's files come before those of its sub-folders, depth first.
    EXPECT_LT(position(snapshot, top + "a.STL"), position(snapshot, top + "sub/b.f3d"));
    EXPECT_LT(position(snapshot, top + "print.gcode.3mf"),
              position(snapshot, top + "_under/u.stp"));
    // b.f3d is the one model directly in "sub", so the first file of "sub/deep" has to follow it
    // at once. A breadth-first walk could put files of other folders in between.
    EXPECT_EQ(position(snapshot, top + "sub/deep/c.gcode"),
              position(snapshot, top + "sub/b.f3d") + 1);
}

TEST(FolderSnapshot, LinksToFilesCountAndLinksToFoldersAreNotFollowed) {
    test_support::TempFolder temp;
    const fs::path lib = temp / "lib";
    const fs::path elsewhere = temp / "elsewhere";
    write_model(elsewhere / "target.stl", 9, 2000);
    write_model(elsewhere / "folder" / "z.stl", 1, 2000);
    fs::create_directories(lib);
    fs::create_symlink(elsewhere / "target.stl", lib / "link.stl");
    fs::create_symlink(elsewhere / "folder", lib / "linked");
    // This link has a model's name but leads to a folder, so it may be neither listed as a file
    // nor entered as a folder.
    fs::create_symlink(elsewhere / "folder", lib / "folder.stl");
    fs::create_symlink(elsewhere / "gone.stl", lib / "dangling.stl");

    const FolderSnapshot snapshot = snap_folder(lib.string());
    // The stamp of link.stl is that of its target, 9 bytes at time 2000, and not that of the link.
    // The path stays the link's own.
    EXPECT_EQ(by_path(snapshot),
              (std::map<std::string, FileStamp>{{(lib / "link.stl").string(), {9, 2000}}}));
    EXPECT_TRUE(snapshot.complete()) << "a dangling link is a missing file, not an unread one";

    // The library folder itself may be a link.
    const FolderSnapshot through_link = snap_folder((lib / "linked").string());
    // The one file found is z.stl. Not following links applies to entries met during the walk, not
    // to the folder the walk starts from.
    EXPECT_EQ(through_link.files.size(), 1u);
}

TEST(FolderSnapshot, ExcludedFoldersAreNotEnteredAndExcludedFilesLeftOut) {
    test_support::TempFolder temp;
    const fs::path lib = temp / "lib";
    write_model(lib / "keep.stl", 1, 1);
    write_model(lib / "old" / "a.stl", 1, 1);
    write_model(lib / "old" / "deeper" / "b.stl", 1, 1);
    write_model(lib / "old-but-not" / "c.stl", 1, 1);
    // The separator at the end keeps "old-but-not" from matching. It also matches the folder "old"
    // itself, because the walk asks about folders with a separator appended.
    const std::string excluded = (lib / "old").string() + "/";
    std::vector<std::string> tested;
    const SnapshotOptions options{.is_excluded = [&](std::string_view path) {
        tested.emplace_back(path);
        return path.starts_with(excluded);
    }};

    const FolderSnapshot snapshot = snap_folder(lib.string(), options);
    EXPECT_EQ(by_path(snapshot), (std::map<std::string, FileStamp>{
                                     {(lib / "keep.stl").string(), {1, 1}},
                                     {(lib / "old-but-not" / "c.stl").string(), {1, 1}}}));
    // "deeper" would be asked about just if "old" had been listed, so its absence from the
    // questions shows that the walk stopped at "old" and did not merely drop its files afterwards.
    EXPECT_EQ(std::count(tested.begin(), tested.end(), (lib / "old" / "deeper").string() + "/"), 0)
        << "the walk entered the excluded folder";

    tested.clear();
    // Started at the excluded folder itself, the walk does list it, and then drops its entries one
    // by one. The single question about a.stl shows this; otherwise the empty result could also
    // mean that nothing was read.
    EXPECT_TRUE(snap_folder((lib / "old").string(), options).files.empty());
    EXPECT_EQ(std::count(tested.begin(), tested.end(), (lib / "old" / "a.stl").string()), 1);
}

TEST(FolderSnapshot, AMissingFolderIsEmptyAndIncomplete) {
    test_support::TempFolder temp;
    const std::string missing = (temp / "nowhere").string();
    const FolderSnapshot snapshot = snap_folder(missing);
    EXPECT_TRUE(snapshot.files.empty());
    // The starting folder is recorded as unlisted, so a caller can tell a missing library from an
    // empty one. With saw_place_of false, no file below it may be taken for deleted.
    EXPECT_EQ(snapshot.unlisted_folders, std::vector<std::string>{missing});
    EXPECT_FALSE(snapshot.saw_place_of(missing + "/a.stl"));
}

TEST(FolderSnapshot, AFolderThatCannotBeListedHidesOnlyWhatLiesBelowIt) {
    test_support::TempFolder temp;
    // The walk will run as another user, who needs access to the temporary folder and to the
    // folders that are meant to be listed.
    fs::permissions(temp.path(), fs::perms::all);
    const fs::path lib = temp / "lib";
    write_model(lib / "a.stl", 1, 1);
    write_model(lib / "locked" / "b.stl", 1, 1);
    write_model(lib / "locked-not" / "c.stl", 1, 1);
    for (const fs::path& folder : {lib, lib / "locked-not"}) {
        fs::permissions(folder, fs::perms::all);
    }
    // Access is taken away after the files are written, because b.stl could not be created in a
    // folder without permissions.
    fs::permissions(lib / "locked", fs::perms::none);

    const std::string locked = (lib / "locked").string();
    // The superuser can list a folder whatever its permission bits say, so the walk has to run
    // without those rights for the lock to have an effect. The results come back as one bool and
    // are checked outside.
    const bool as_expected = watcher_test::as_unprivileged_user([&] {
        const FolderSnapshot snapshot = snap_folder(lib.string());
        return snapshot.files.size() == 2 &&
               snapshot.unlisted_folders == std::vector<std::string>{locked} &&
               !snapshot.saw_place_of(locked + "/b.stl") &&
               !snapshot.saw_place_of(locked + "/deeper/x.stl") &&
               snapshot.saw_place_of((lib / "locked-not" / "gone.stl").string()) &&
               snapshot.saw_place_of((lib / "gone.stl").string());
    });
    // Permissions are restored before the check, so that the locked folder can be listed and
    // removed again even when the expectation fails. saw_place_of was true for both "gone.stl"
    // paths, files that do not exist in folders that were listed.
    fs::permissions(lib / "locked", fs::perms::owner_all);
    EXPECT_TRUE(as_expected);
}

}  // namespace
}  // namespace scanner::watcher
