// brimlow-api killed (SIGKILL) in the middle of moves of many files between
// two folders of the library, at each named step of a move, of its start-up
// settlement and at random moments, then started again: every file is in
// one of the two folders with exactly one row there that holds its
// favourite, rating, notes and tag, no row names a vacated path, no entry of
// the move journal is left and the database passes its integrity check. The
// moments are drawn from the length of an uninterrupted move; the seed is
// printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "e2e/api_kills.h"
#include "scanner/hashing.h"
#include "support/test_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;

constexpr int kMovedFiles = 150;

struct MovedFile {
    std::string name;
    std::int64_t id = 0;
    int rating = 0;
    std::string notes;
    std::string tag;
};

class MoveKills : public ApiKills {
  protected:
    MoveKills() { register_library({"a", "b"}); }

    void add_files() {
        const std::string model = test_support::read_file(test_support::real_file("box.stl"));
        Connection conn = db();
        for (int n = 0; n < kMovedFiles; ++n) {
            MovedFile file{"m" + std::to_string(n) + ".stl", 0, 1 + n % 5,
                           "Notiz " + std::to_string(n), "tag" + std::to_string(n)};
            const fs::path path = library() / "a" / file.name;
            test_support::write_file(path, model + std::string(n, ' '));
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder, "
                "file_type, file_hash, favorite, rating, notes) "
                "VALUES (?, ?, ?, ?, 'stl', ?, 1, ?, ?)",
                {path.string(), file.name, path.parent_path().string(), library().string(),
                 scanner::hashing::file_hash(path), file.rating, file.notes});
            file.id = conn.last_insert_rowid();
            conn.execute("INSERT INTO tags (name) VALUES (?)", {file.tag});
            conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                         {file.id, conn.last_insert_rowid()});
            files_.push_back(file);
        }
        conn.commit();
    }

    // Moves every file into `folder` ("a" or "b").
    std::optional<HttpAnswer> move_all(const std::string& folder) {
        Json ids = Json::array();
        for (const MovedFile& file : files_) ids.push_back(file.id);
        return post("/api/files/move", {{"file_ids", ids},
                                        {"target_path", (library() / folder).string()},
                                        {"conflict_strategy", "skip"}});
    }

    void expect_whole() {
        Connection conn = db();
        EXPECT_EQ(conn.execute("PRAGMA integrity_check")[0][0].as_text(), "ok");
        EXPECT_FALSE(fs::exists(data() / "db" / "move_journal.json")) << "an entry is left";
        EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM stl_files"), kMovedFiles);
        int in_b = 0;
        for (const MovedFile& file : files_) {
            const fs::path a = library() / "a" / file.name, b = library() / "b" / file.name;
            EXPECT_NE(fs::exists(a), fs::exists(b)) << file.name;
            const fs::path& place = fs::exists(b) ? b : a;
            in_b += fs::exists(b);
            const auto rows =
                conn.execute("SELECT id, favorite, rating, notes FROM stl_files WHERE filepath = ?",
                             {place.string()});
            if (rows.size() != 1u) {
                ADD_FAILURE() << place << " has " << rows.size() << " rows";
                continue;
            }
            EXPECT_EQ(rows[0]["id"].as_int(), file.id) << place;
            EXPECT_EQ(rows[0]["favorite"].as_int(), 1) << place;
            EXPECT_EQ(rows[0]["rating"].as_int(), file.rating) << place;
            EXPECT_EQ(rows[0]["notes"].as_text(), file.notes) << place;
            EXPECT_EQ(conn.execute("SELECT 1 FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
                                   "WHERE ft.file_id = ? AND t.name = ?",
                                   {file.id, file.tag})
                          .size(),
                      1u)
                << place;
        }
        std::printf("%d of %d files in b\n", in_b, kMovedFiles);
    }

    std::vector<MovedFile> files_;
};

TEST_F(MoveKills, EveryFileKeepsItsRowAndDataAfterAKillDuringAMove) {
    start();
    add_files();
    ASSERT_TRUE(move_all("b"));  // the first move warms the API up
    std::optional<HttpAnswer> answer;
    const auto move_length = time_of([&] { answer = move_all("a"); });
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->json()["status"], "ok") << answer->body;
    std::printf("a move of %d files took %lld ms\n", kMovedFiles,
                static_cast<long long>(move_length.count() / 1000));
    expect_whole();
    kill_api();

    // The API kills itself at a named step of the first file's move, the
    // next start at the settlement of that move, and the one after that
    // settles it.
    const char* points[] = {"move.journalled", "move.renamed", "move.row_updated"};
    std::string target = "b";
    for (const char* point : points) {
        SCOPED_TRACE(point);
        start({{"BRIMLOW_KILL_AT", point}});
        EXPECT_FALSE(move_all(target)) << "no kill at " << point;
        api_->wait_exit();
        start_until_killed({{"BRIMLOW_KILL_AT", "move.reconcile.settled"}});
        start();
        expect_whole();
        kill_api();
    }

    start();
    for (int run = 0; run < 14; ++run) {
        SCOPED_TRACE("random kill " + std::to_string(run));
        target = target == "a" ? "b" : "a";
        kill_during([&] { move_all(target); }, move_length);
        expect_whole();
    }
    kill_api();
}

}  // namespace
}  // namespace e2e
