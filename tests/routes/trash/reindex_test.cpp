/*
 * Runs single model files through _reindex_single_file and checks the stl_files row that results.
 * The fixture's reindex() returns the row id, or nothing, and keeps what was logged in stderr_;
 * row() then reads the stored columns back by that id. The cases are a new file, a file that
 * already has a row, a file that can't be parsed and a path with no file.
 */
#include "routes/trash/reindex.h"

#include <gtest/gtest.h>

#include "routes/trash/trash_fixture.h"
#include "support/test_files.h"
#include "util/number_format.h"

namespace {

using namespace trash_test;
using routes::trash::_reindex_single_file;

class Reindex : public TrashRoutes {
  protected:
    // GoogleTest allows one stderr capture at a time, so the capture spans just this call. stderr_
    // holds the output of the latest call only.
    std::optional<std::int64_t> reindex(const fs::path& path, const std::string& lib) {
        testing::internal::CaptureStderr();
        auto id = _reindex_single_file(path.string(), lib);
        stderr_ = testing::internal::GetCapturedStderr();
        return id;
    }
    // Takes the first result without a check, so the id must belong to an existing row.
    core::sqlite::Row row(std::int64_t id) const {
        return core::database::db_session([&](core::database::Connection& conn) {
            return conn.execute("SELECT * FROM stl_files WHERE id = ?", {id})[0];
        });
    }
    std::string stderr_;
};

TEST_F(Reindex, ARealModelGetsANewRowWithRoundedGeometry) {
    if (!use_built_renderers()) GTEST_SKIP() << "trirender is not built";
    const fs::path path = library("one") / "bunny.stl";
    fs::create_directories(path.parent_path());
    fs::copy_file(test_support::real_file("bunny.stl"), path);
    // The library passed in differs from the folder the file lies in, which shows that
    // library_folder is stored as given while directory follows from the path.
    const auto id = reindex(path, "/registered/elsewhere");
    ASSERT_TRUE(id) << stderr_;
    const auto r = row(*id);
    EXPECT_EQ(r["filename"].as_text(), "bunny.stl");
    EXPECT_EQ(r["directory"].as_text(), path.parent_path().string());
    EXPECT_EQ(r["library_folder"].as_text(), "/registered/elsewhere");
    EXPECT_EQ(r["filesize"].as_int(), static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_GT(r["triangle_count"].as_int(), 0);
    EXPECT_EQ(r["geometry_parsed"].as_int(), 1);
    EXPECT_EQ(r["seen"].as_int(), 1);
    EXPECT_EQ(r["mesh_errors"].as_text(), "");
    for (const char* column : {"bbox_x", "bbox_y", "bbox_z", "center_x", "center_y", "center_z"}) {
        const double value = r[column].as_real();
        // Rounding a value that already has three decimals changes nothing, so equality proves it
        // was stored rounded. A stored 1.23456 would round to 1.235 and fail.
        EXPECT_EQ(value, util::python_round(value, 3)) << column;
    }
    EXPECT_EQ(r["tmf_objects"].as_text(), "[]");
    EXPECT_NE(stderr_.find("  ✓ Restore-Reindex: bunny.stl (id=" + std::to_string(*id) + ")"),
              std::string::npos);
}

TEST_F(Reindex, AnExistingRowKeepsItsIdAndUserFields) {
    if (!use_built_renderers()) GTEST_SKIP() << "trirender is not built";
    const std::int64_t id = add_file(library("one"), "box.stl",
                                     test_support::read_file(test_support::real_file("box.stl")));
    // 999 is a wrong count on purpose: finding 12 afterwards proves the geometry was measured
    // again, while the other three values must survive the update.
    execute(
        "UPDATE stl_files SET rating = 5, notes = 'mine', triangle_count = 999, "
        "file_created_at = 'then' WHERE id = ?",
        {id});
    EXPECT_EQ(reindex(library("one") / "box.stl", "/lib2"), id);
    const auto r = row(id);
    EXPECT_EQ(r["rating"].as_int(), 5);
    EXPECT_EQ(r["notes"].as_text(), "mine");
    EXPECT_EQ(r["file_created_at"].as_text(), "then");
    EXPECT_EQ(r["triangle_count"].as_int(), 12);
    EXPECT_EQ(r["library_folder"].as_text(), "/lib2");
}

TEST_F(Reindex, AnUnreadableModelIsIndexedForAnotherAnalysis) {
    const fs::path path = library("one") / "broken.3mf";
    // Plain text can't be opened as the zip archive a 3MF has to be. The file still gets a row,
    // with geometry_parsed 0 where a parsed model has 1.
    test_support::write_file(path, "this is no zip archive");
    const auto id = reindex(path, "/lib");
    ASSERT_TRUE(id) << stderr_;
    const auto r = row(*id);
    EXPECT_EQ(r["triangle_count"].as_int(), 0);
    EXPECT_EQ(r["file_type"].as_text(), "3mf");
    EXPECT_TRUE(r["thumbnail_path"].is_null());
    EXPECT_EQ(r["geometry_parsed"].as_int(), 0);
}

TEST_F(Reindex, AMissingFileChangesNothing) {
    EXPECT_FALSE(reindex(library("one") / "nothing.stl", "/lib"));
    EXPECT_NE(stderr_.find("  ⚠ Reindex nach Restore fehlgeschlagen: "), std::string::npos);
    // The failure is reported by an empty result and a log line, and no partly filled row may stay
    // behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);
}

}  // namespace
