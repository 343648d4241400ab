/*
 * Exercises delete_vanished_rows on a real database and thumbnail folder supplied by LibraryTest.
 * Each test inserts rows for model files that are not on disk, writes thumbnails where they
 * matter, calls the function with a list of paths, then checks the returned paths, the remaining
 * rows or the thumbnail files. Together they fix the rule that a thumbnail goes only with the last
 * row that shows it, and only if its name stays inside the folder.
 */
#include "scanner/watcher/vanished_rows.h"

#include <gtest/gtest.h>

#include "core/database.h"
#include "scanner/watcher/watcher_fixture.h"

namespace scanner::watcher {
namespace {

using watcher_test::LibraryTest;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class VanishedRowsTest : public LibraryTest {
  protected:
    fs::path thumb(const std::string& name) const { return fs::path(thumb_dir()) / name; }
    void make_thumb(const std::string& name) const { test_support::write_file(thumb(name), "png"); }
};

TEST_F(VanishedRowsTest, TheRowGoesWithEverythingThatHangsOnItAndItsThumbnail) {
    const fs::path gone = library() / "gone.stl";
    const std::int64_t id = add_row(gone, "gone_abc.png");
    add_user_data(id);
    make_thumb("gone_abc.png");
    make_thumb("gone_abc_obj0.png");

    // The result names the paths whose rows were deleted, not merely the paths asked for.
    EXPECT_EQ(delete_vanished_rows(db_path(), thumb_dir(), {gone.string()}),
              Strings{gone.string()});
    EXPECT_FALSE(has_row(gone));
    EXPECT_EQ(dependent_rows(id), 0) << "tags, categories, prints or pending prints left";
    // Reads the change log, so the deletion has to be recorded under the id the row had.
    EXPECT_EQ(deleted_ids(), std::vector<std::int64_t>{id});
    EXPECT_FALSE(fs::exists(thumb("gone_abc.png")));
    EXPECT_TRUE(fs::exists(thumb("gone_abc_obj0.png"))) << "only the row's own thumbnail goes";
}

TEST_F(VanishedRowsTest, AThumbnailIsKeptWhenAnotherRowShowsItOrItIsNoBareName) {
    const fs::path a = library() / "a.stl";
    const fs::path b = library() / "b.stl";
    const fs::path c = library() / "c.stl";
    // Sits beside the thumbnail folder, exactly where the stored name "../keep.png" leads when
    // joined to that folder.
    const fs::path outside = fs::path(thumb_dir()).parent_path() / "keep.png";
    add_row(a, "shared.png");
    add_row(b, "shared.png");
    add_row(c, "../keep.png");
    make_thumb("shared.png");
    test_support::write_file(outside, "png");

    // Row b still shows shared.png after a is gone, so that file must stay; c has no other user,
    // so only the form of its name protects keep.png.
    delete_vanished_rows(db_path(), thumb_dir(), {a.string(), c.string()});
    EXPECT_TRUE(fs::exists(thumb("shared.png")));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(has_row(b));
}

TEST_F(VanishedRowsTest, PathsWithoutRowsAndRowsWithoutThumbnailsAreNoFailure) {
    const fs::path bare = library() / "bare.stl";
    add_row(bare);
    // The first path has no row and is left out of the result; the second has a row with a NULL
    // thumbnail and is still deleted.
    const Strings deleted = delete_vanished_rows(
        db_path(), thumb_dir(), {(library() / "never.stl").string(), bare.string()});
    EXPECT_EQ(deleted, Strings{bare.string()});
    EXPECT_TRUE(delete_vanished_rows(db_path(), thumb_dir(), {}).empty());
}

TEST_F(VanishedRowsTest, AFailureLeavesEveryRowInPlace) {
    const fs::path a = library() / "a.stl";
    add_row(a, "a.png");
    make_thumb("a.png");
    // Without this table the deletion cannot be logged and the call throws. The thumbnail must
    // survive as well, so files may not be removed before the database work has succeeded.
    core::database::db_session(
        [](core::database::Connection& conn) { conn.execute("DROP TABLE file_change_log"); });
    EXPECT_THROW(delete_vanished_rows(db_path(), thumb_dir(), {a.string()}), core::sqlite::Error);
    EXPECT_TRUE(has_row(a));
    EXPECT_TRUE(fs::exists(thumb("a.png")));
}

}  // namespace
}  // namespace scanner::watcher
