#include "routes/files/move_reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/file_move_journal.h"
#include "core/ipc_bridge/requests.h"
#include "routes/database_routes.h"
#include "routes/files.h"
#include "routes/files/file_moves.h"
#include "routes/trash/fault_points.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::file_move_journal::JournalledMove;
using routes::trash::SimulatedKill;
using test_support::execute;
using test_support::query_value;

// A library file with user data of its own: favourite, rating, notes and a tag.
struct MovingFile {
    std::int64_t id = 0;
    fs::path from;
    fs::path to;
    int rating = 0;
    std::string notes;
    std::string tag;
};

// A move that a kill cuts short at a named step, then the start-up
// reconcile: every file is at its source or its target with exactly one row
// there holding its user data, and no row names a vacated path.
class MoveReconcile : public test_support::RoutesOnDatabase {
  protected:
    MoveReconcile() : RoutesOnDatabase(routes::files::add_routes) {
        lib = _dir.root() / "lib";
        fs::create_directories(lib / "out");
        _dir.write_config(Json{{"library_folders", {{{"path", lib.string()}}}}}.dump());
        core::config::reload_config();
        core::ipc_bridge::set_local_path_locks([](const std::vector<std::string>&, bool) {});
    }
    ~MoveReconcile() override {
        routes::trash::set_fault_hook({});
        core::ipc_bridge::reset_requests();
    }

    // An empty library with its target folder, for the next case of a table.
    void clear_library() {
        fs::remove_all(lib / "in");
        fs::remove_all(lib / "out");
        fs::create_directories(lib / "out");
        execute("DELETE FROM file_tags");
        execute("DELETE FROM tags");
        execute("DELETE FROM stl_files");
    }

    MovingFile add_user_file(int n) {
        const std::string name = "m" + std::to_string(n) + ".stl";
        MovingFile file{0,
                        lib / "in" / name,
                        lib / "out" / name,
                        1 + n % 5,
                        "Notiz " + std::to_string(n),
                        "tag" + std::to_string(n)};
        test_support::write_file(file.from, "solid m" + std::to_string(n) + "\n");
        file.id = test_support::FileRow(file.from.parent_path().string())
                      .named(name)
                      .library(lib.string())
                      .favorite()
                      .rating(file.rating)
                      .insert();
        execute("UPDATE stl_files SET notes = ? WHERE id = ?", {file.notes, file.id});
        execute("INSERT INTO tags (name) VALUES (?)", {file.tag});
        execute("INSERT INTO file_tags (file_id, tag_id) SELECT ?, id FROM tags WHERE name = ?",
                {file.id, file.tag});
        return file;
    }
    std::vector<MovingFile> add_user_files(int count) {
        std::vector<MovingFile> files;
        for (int n = 0; n < count; ++n) files.push_back(add_user_file(n));
        return files;
    }

    // The nth time (from 1) the operation passes `point`, it is killed.
    void kill_at(std::string_view point, int nth) {
        routes::trash::set_fault_hook(
            [this, wanted = std::string(point), nth](std::string_view at) {
                if (at != wanted || ++passes_ != nth) return;
                killed_ = true;
                throw SimulatedKill{};
            });
    }
    void move(const std::vector<MovingFile>& files) {
        Json ids = Json::array();
        for (const MovingFile& file : files) ids.push_back(file.id);
        try {
            routes::files::api_move_files(Json{{"file_ids", ids},
                                               {"target_path", (lib / "out").string()},
                                               {"conflict_strategy", "skip"}});
        } catch (const SimulatedKill&) {
        }
    }
    // The operation was killed; the next start settles the journal.
    void restart() {
        ASSERT_TRUE(killed_) << "the operation never reached its kill point";
        routes::trash::set_fault_hook({});
        killed_ = false;
        passes_ = 0;
        routes::files::reconcile_file_moves();
    }

    core::IntentJournal journal() const {
        return core::file_move_journal::journal_beside(core::config::DB_PATH());
    }
    static std::int64_t rows_at(const fs::path& path) {
        return query_value("SELECT COUNT(*) FROM stl_files WHERE filepath = ?", {path.string()})
            .as_int();
    }

    // Returns how many files reached their target.
    int expect_each_file_whole(const std::vector<MovingFile>& files) {
        int moved = 0;
        for (const MovingFile& file : files) {
            const bool at_target = fs::exists(file.to);
            EXPECT_NE(fs::exists(file.from), at_target) << file.from;
            const fs::path& place = at_target ? file.to : file.from;
            const fs::path& vacated = at_target ? file.from : file.to;
            moved += at_target;
            EXPECT_EQ(rows_at(vacated), 0) << vacated;
            EXPECT_EQ(rows_at(place), 1) << place;
            EXPECT_EQ(
                query_value("SELECT filepath || '|' || directory || '|' || favorite || '|' || "
                            "rating || '|' || notes FROM stl_files WHERE id = ?",
                            {file.id})
                    .as_text(),
                place.string() + "|" + place.parent_path().string() + "|1|" +
                    std::to_string(file.rating) + "|" + file.notes);
            EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_tags ft JOIN tags t ON "
                                  "t.id = ft.tag_id WHERE ft.file_id = ? AND t.name = ?",
                                  {file.id, file.tag})
                          .as_int(),
                      1)
                << place;
        }
        EXPECT_FALSE(fs::exists(journal().path())) << "every entry is settled";
        return moved;
    }

    fs::path lib;
    int passes_ = 0;
    bool killed_ = false;
};

TEST_F(MoveReconcile, AKillAtEachStepOfAMoveLeavesEveryFileWithItsRowAndData) {
    const struct {
        const char* point;
        int nth;
        int moved;  // files at their target after the restart
    } cases[] = {
        {"move.journalled", 1, 0}, {"move.journalled", 3, 2},  {"move.renamed", 1, 1},
        {"move.renamed", 3, 3},    {"move.row_updated", 1, 1}, {"move.row_updated", 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
        clear_library();
        const auto files = add_user_files(4);
        kill_at(c.point, c.nth);
        move(files);
        EXPECT_TRUE(fs::exists(journal().path())) << "the kill leaves the intent";
        restart();
        EXPECT_EQ(expect_each_file_whole(files), c.moved);
    }
}

TEST_F(MoveReconcile, AKillOfTheReconcileIsSettledByTheNextStart) {
    const auto files = add_user_files(3);
    kill_at("move.renamed", 2);
    move(files);
    kill_at("move.reconcile.settled", 1);
    try {
        routes::files::reconcile_file_moves();
    } catch (const SimulatedKill&) {
    }
    EXPECT_EQ(rows_at(files[1].to), 1) << "the row followed before the kill";
    restart();
    EXPECT_EQ(expect_each_file_whole(files), 2);
}

// Each state a journalled move can leave on the disk and in the rows.
// A journal edited by hand or damaged names a file outside every library:
// the file keeps what it had, and no row comes to name it.
TEST_F(MoveReconcile, AnEntryOutsideTheLibrariesIsPassedOver) {
    const fs::path outside = _dir.root() / "outside";
    fs::create_directories(outside);
    const struct {
        const char* name;
        bool source_outside;
        bool at_source;
    } cases[] = {
        {"a row sent to a file of the system", false, false},
        {"a file of the system taken for a whole copy", false, true},
        {"a source outside", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_library();
        MovingFile file = add_user_file(1);
        const std::string content = test_support::read_file(file.from);
        file.to = outside / "system.conf";
        test_support::write_file(file.to, content);
        if (!c.at_source) fs::remove(file.from);
        const fs::path source = c.source_outside ? outside / "other.stl" : file.from;
        journal().add(core::file_move_journal::entry_for(
            {file.id, source.string(), file.to.string(), lib.string()}));

        routes::files::reconcile_file_moves();

        EXPECT_TRUE(fs::exists(file.to)) << "the outside file stays";
        EXPECT_EQ(rows_at(file.to), 0);
        EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  file.from.string());
        EXPECT_FALSE(fs::exists(journal().path()));
        test_support::write_file(file.from, content);
    }
}

TEST_F(MoveReconcile, FinishesOrUndoesEachJournalledState) {
    const struct {
        const char* name;
        bool at_source;
        const char* target_bytes;  // nullptr: nothing at the target
        bool scanned_target;       // a scan made a row for the file at the target
        const char* row_at;        // "source", "target" or "elsewhere"
        const char* expected_row;  // where the row is afterwards
        bool target_kept;
    } cases[] = {
        {"renamed, row behind", false, "same", false, "source", "target", true},
        {"renamed, a scan indexed it", false, "same", true, "source", "target", true},
        {"renamed, row followed", false, "same", false, "target", "target", true},
        {"never moved", true, nullptr, false, "source", "source", false},
        {"whole copy across file systems", true, "same", false, "source", "source", false},
        {"another file at the target", true, "other", false, "source", "source", true},
        {"row of another database", false, "same", false, "elsewhere", "elsewhere", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_library();
        const MovingFile file = add_user_file(1);
        const std::string content = test_support::read_file(file.from);
        if (c.target_bytes) {
            test_support::write_file(file.to,
                                     std::string(c.target_bytes) == "same" ? content : "other");
        }
        if (!c.at_source) fs::remove(file.from);
        if (c.scanned_target)
            test_support::FileRow((lib / "out").string())
                .named(file.to.filename().string())
                .insert();
        const fs::path elsewhere = lib / "elsewhere.stl";
        const std::string row_at = c.row_at;
        if (row_at != "source") {
            execute("UPDATE stl_files SET filepath = ? WHERE id = ?",
                    {(row_at == "target" ? file.to : elsewhere).string(), file.id});
        }
        journal().add(core::file_move_journal::entry_for(
            {file.id, file.from.string(), file.to.string(), lib.string()}));

        routes::files::reconcile_file_moves();

        const std::string expected = c.expected_row;
        const fs::path place = expected == "source"   ? file.from
                               : expected == "target" ? file.to
                                                      : elsewhere;
        EXPECT_EQ(query_value("SELECT filepath FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  place.string());
        EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files").as_int(), 1);
        EXPECT_EQ(query_value("SELECT notes FROM stl_files WHERE id = ?", {file.id}).as_text(),
                  file.notes);
        EXPECT_EQ(fs::exists(file.to), c.target_kept);
        EXPECT_EQ(fs::exists(file.from), c.at_source) << "a source is never touched";
        EXPECT_FALSE(fs::exists(journal().path()));
    }
}

}  // namespace
