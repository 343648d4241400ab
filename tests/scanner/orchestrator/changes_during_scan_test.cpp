// The library follows the disk when a change comes while its folder is being
// scanned: the change is made once the scan has passed over every file (its
// processing held at a gate), the watcher's request for the folder comes in,
// and afterwards the rows and the user's data must match the disk.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "scanner/hashing.h"
#include "scanner/orchestrator/orchestrator.h"
#include "scanner/orchestrator/scan_fixture.h"

namespace {

using namespace scan_test;
namespace orch = scanner::orchestrator;
using core::sqlite::Value;

struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& library)> change;
    // Where the file with the user's data is afterwards; empty: it is gone.
    const char* data_at;
    friend void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }
};

class ChangeDuringScanTest : public ScanTest, public testing::WithParamInterface<ChangeCase> {
  protected:
    void SetUp() override {
        ScanTest::SetUp();
        fs::create_directories(library() / "one");
        fs::create_directories(library() / "two");
        write_stl(library() / "one" / "part.stl", 40, 'p');
        write_stl(library() / "one" / "keep.stl", 30, 'k');
        write_stl(library() / "two" / "other.stl", 20, 'o');
        add_library_folder(library_text());
        scan(library_text());
        give_user_data(library() / "one" / "part.stl");
    }

    std::int64_t id_of(const fs::path& path) const {
        return count("SELECT COALESCE(MAX(id), 0) FROM stl_files WHERE filepath = ?",
                     {Value(path.string())});
    }

    void give_user_data(const fs::path& path) const {
        const Value id(static_cast<long long>(id_of(path)));
        auto conn = db();
        conn.execute(
            "UPDATE stl_files SET favorite = 1, rating = 4, notes = 'mine', tags = '[\"x\"]' "
            "WHERE id = ?",
            {id});
        conn.execute("INSERT INTO tags (name) VALUES ('x')");
        conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, 1)", {id});
        conn.execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, 2)", {id});
        conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, '2024-05-01')", {id});
        conn.commit();
    }

    // Holds the next scan of the library once it has tested every file.
    void start_held_scan() {
        write_stl(library() / "gate.stl", 10, 'g');  // new: work for the held processor
        const std::size_t calls_before = processor_->processed().size();
        clear_log();
        processor_->hold();
        orch::start_scan(library_text(), db_path(), thumb_dir());
        ASSERT_TRUE(wait_for_line("Pre-check done"));
        ASSERT_TRUE(processor_->wait_for_calls(calls_before + 1));
    }

    // Every model file on disk has a row that describes its content, and
    // every row names a file on disk.
    void expect_rows_match_the_disk() const {
        std::map<std::string, std::string> on_disk;
        for (const auto& entry : fs::recursive_directory_iterator(library())) {
            if (entry.is_regular_file()) {
                on_disk[entry.path().string()] = scanner::hashing::file_hash(entry.path());
            }
        }
        std::map<std::string, std::string> in_index;
        for (const auto& row : db().execute("SELECT filepath, file_hash FROM stl_files")) {
            in_index[row["filepath"].as_text()] = row["file_hash"].text_or_empty();
        }
        EXPECT_EQ(in_index, on_disk);
    }

    std::int64_t rows_with_user_data() const {
        return count(
            "SELECT COUNT(*) FROM stl_files WHERE favorite = 1 AND rating = 4 AND notes = 'mine' "
            "AND tags = '[\"x\"]'");
    }

    void expect_user_data_at(const fs::path& path) const {
        const Value id(static_cast<long long>(id_of(path)));
        EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE id = ? AND favorite = 1 AND "
                        "rating = 4 AND notes = 'mine' AND tags = '[\"x\"]'",
                        {id}),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags WHERE file_id = ?", {id}), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_categories WHERE file_id = ?", {id}), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM print_log WHERE file_id = ?", {id}), 1);
    }
};

TEST_P(ChangeDuringScanTest, TheIndexFollowsTheDiskAfterTheScan) {
    start_held_scan();
    GetParam().change(library());
    // The watcher's request for the folder it saw change.
    orch::start_scan(library_text(), db_path(), thumb_dir());
    processor_->release();
    wait_until_idle();

    expect_rows_match_the_disk();
    if (std::string(GetParam().data_at).empty()) {
        EXPECT_EQ(rows_with_user_data(), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags"), 0);
    } else {
        expect_user_data_at(library() / GetParam().data_at);
        EXPECT_EQ(rows_with_user_data(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeDuringScanTest,
    testing::Values(
        ChangeCase{"Add", [](const fs::path& lib) { write_stl(lib / "one" / "new.stl", 50, 'n'); },
                   "one/part.stl"},
        ChangeCase{"OverwriteSameSize",
                   [](const fs::path& lib) { write_stl(lib / "one" / "part.stl", 40, 'q'); },
                   "one/part.stl"},
        ChangeCase{"OverwriteOtherSize",
                   [](const fs::path& lib) { write_stl(lib / "one" / "part.stl", 90, 'q'); },
                   "one/part.stl"},
        ChangeCase{"Rename",
                   [](const fs::path& lib) {
                       fs::rename(lib / "one" / "part.stl", lib / "one" / "renamed_1.stl");
                   },
                   "one/renamed_1.stl"},
        ChangeCase{"MoveToAnotherFolder",
                   [](const fs::path& lib) {
                       fs::rename(lib / "one" / "part.stl", lib / "two" / "part.stl");
                   },
                   "two/part.stl"},
        ChangeCase{"Delete", [](const fs::path& lib) { fs::remove(lib / "one" / "part.stl"); }, ""},
        ChangeCase{"FolderRename",
                   [](const fs::path& lib) { fs::rename(lib / "one", lib / "uno"); },
                   "uno/part.stl"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
