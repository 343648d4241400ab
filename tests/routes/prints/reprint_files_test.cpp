/*
 * Checks the folder and files that hold G-code handed to a slicer. Every test gets its own TMPDIR,
 * so the folder is made anew inside it, and the tests look at names, permission bits, age and the
 * case where the expected folder name is already taken.
 */
#include "routes/prints/reprint_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::prints::reprint_folder;

class ReprintFiles : public testing::Test {
  protected:
    // Must stay above tmpdir_, whose initialiser uses its path.
    test_support::TempFolder tmp_;
    test_support::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
};

// lstat doesn't follow a symlink, so a link would show its own mode and not that of its target.
// The mask keeps the permission bits and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST_F(ReprintFiles, OnePrivateFolderWithUniqueFiles) {
    const fs::path first = routes::prints::write_reprint_file("G28\n");
    const fs::path second = routes::prints::write_reprint_file("G1 X1\n");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), reprint_folder());
    EXPECT_EQ(reprint_folder().parent_path(), tmp_.path());
    EXPECT_EQ(mode_of(reprint_folder()), 0700u);
    EXPECT_EQ(mode_of(first), 0600u);
    EXPECT_EQ(first.extension(), ".gcode");
    EXPECT_EQ(test_support::read_file(second), "G1 X1\n");
}

TEST_F(ReprintFiles, FilesOlderThanADayAreRemoved) {
    const fs::path old_file = routes::prints::write_reprint_file("old");
    const fs::path new_file = routes::prints::write_reprint_file("new");
    // One hour on either side of the limit of a day: 25 hours must go, 23 must stay.
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(25));
    fs::last_write_time(new_file, fs::file_time_type::clock::now() - std::chrono::hours(23));
    routes::prints::remove_old_reprint_files();
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));
}

TEST_F(ReprintFiles, ASharedNameThatIsNoPrivateFolderIsNeverUsed) {
    // The folder's usual name, ending in the effective user id. It is taken here by a symlink, so
    // another private folder must be used and nothing may be written through the link.
    const fs::path shared = tmp_.path() / ("brimlow-reprints-" + std::to_string(::geteuid()));
    fs::create_directories(tmp_.path() / "elsewhere");
    fs::create_directory_symlink(tmp_.path() / "elsewhere", shared);
    const fs::path folder = reprint_folder();
    EXPECT_NE(folder, shared);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(routes::prints::write_reprint_file("x").parent_path(), folder);
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));
}

TEST_F(ReprintFiles, AnOpenSharedFolderIsMadePrivate) {
    const fs::path shared = tmp_.path() / ("brimlow-reprints-" + std::to_string(::geteuid()));
    fs::create_directory(shared);
    // Opens the folder to everyone. It is kept under its name, but its mode must be back at 0700.
    fs::permissions(shared, fs::perms::all);
    EXPECT_EQ(reprint_folder(), shared);
    EXPECT_EQ(mode_of(shared), 0700u);
}

}  // namespace
