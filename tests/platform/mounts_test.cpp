/*
 * Checks the path helpers on plain strings, then the lookups of devices and mounts on real
 * folders. The last test mounts two file systems, one inside the other, and is skipped where
 * mounting is not permitted. Paths that cannot be examined give an empty result, not an error.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using test_support::TmpfsMount;

TEST(Mounts, PathsBelowAFolder) {
    struct Case {
        const char* path;
        const char* folder;
        bool below;
    };
    // Whole names are compared, so /lib-alt is not below /lib although the text begins the same
    // way. A folder is not below itself, and a relative path is not below the root.
    const Case cases[] = {
        {"/lib/a.stl", "/lib", true},
        {"/lib/sub/a.stl", "/lib", true},
        {"/lib", "/lib", false},
        {"/lib-alt/a.stl", "/lib", false},
        {"/li", "/lib", false},
        {"/lib/a.stl", "/", true},
        {"/", "/", false},
        {"lib/a.stl", "/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::is_strictly_below(c.path, c.folder), c.below)
            << c.path << " below " << c.folder;
    }
    EXPECT_EQ(platform::without_trailing_slash("/lib//"), "/lib");
    EXPECT_EQ(platform::without_trailing_slash("/"), "/");
}

TEST(Mounts, ParentOfAPath) {
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/lib/sub/a.stl", "/lib/sub"}, {"/lib", "/"}, {"/", "/"}, {"a.stl", ""}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parent_of(c.path), c.parent) << c.path;
}

TEST(Mounts, APathThatCannotBeSeenHasNoPlace) {
    TempFolder folder;
    EXPECT_EQ(platform::device_of((folder / "missing").string()), std::nullopt);
    EXPECT_FALSE(platform::place_of((folder / "missing" / "deeper").string()));
    EXPECT_TRUE(platform::mount_points_below((folder / "missing").string()).empty());

    test_support::write_file(folder / "a.stl", "x");
    const auto place = platform::place_of((folder / "a.stl").string());
    ASSERT_TRUE(place);
    struct stat info {};
    ASSERT_EQ(::stat(folder.path().c_str(), &info), 0);
    EXPECT_EQ(place->device, info.st_dev);
    const std::string file = (folder / "a.stl").string();
    // Which mount holds the temporary folder depends on the machine, so only the relation is
    // checked: the root must be the file or lie above it.
    EXPECT_TRUE(place->mount_root == file || platform::is_strictly_below(file, place->mount_root))
        << place->mount_root;
}

TEST(Mounts, MountPointsBelowAFolderAreFoundAsTheFolderSpellsThem) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    TempFolder folder;
    const fs::path library = folder / "library";
    fs::create_directories(library / "plain");
    TmpfsMount drive(library / "my drive");
    // The inner mount point lies on the drive, so the drive is mounted first and unmounted last.
    TmpfsMount inner(library / "my drive" / "inner");
    fs::create_directory_symlink(library, folder / "link");

    EXPECT_EQ(platform::mount_points_below(library.string()),
              (std::vector<std::string>{(library / "my drive").string(),
                                        (library / "my drive" / "inner").string()}));
    // Asked through a link with a trailing slash, the results keep the link's spelling without a
    // double slash, so callers can compare them with their own paths.
    EXPECT_EQ(platform::mount_points_below((folder / "link").string() + "/"),
              (std::vector<std::string>{(folder / "link" / "my drive").string(),
                                        (folder / "link" / "my drive" / "inner").string()}));
    EXPECT_TRUE(platform::mount_points_below((library / "plain").string()).empty());

    test_support::write_file(drive.path() / "deep" / "a.stl", "x");
    EXPECT_EQ(platform::place_of((drive.path() / "deep" / "a.stl").string())->mount_root,
              drive.path().string());
    EXPECT_EQ(platform::place_of(inner.path().string())->mount_root, inner.path().string());

    inner.unmount();
    drive.unmount();
    EXPECT_TRUE(platform::mount_points_below(library.string()).empty());
    // With the drive gone, its folder belongs to the mount around the library again.
    EXPECT_EQ(platform::place_of((library / "my drive").string())->mount_root,
              platform::place_of(library.string())->mount_root);
}

}  // namespace
