/*
 * Drives POST /api/files/move against a temporary library and a real database, then compares the
 * JSON answer with the files on disk, the stl_files rows, the file_change_log and the recorded
 * lock calls. The fixture replaces the path-lock request with a callback that writes down what is
 * locked and then runs on_lock. That hook fires after the conflict check and before the file is
 * moved, so a test can slip a rival file or row into exactly this gap. The two NextFreeName tests
 * at the end need no database and call the numbering function directly on a folder.
 */
#include "routes/files/file_moves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ipc_bridge/requests.h"
#include "routes/database_routes.h"
#include "routes/files.h"
#include "support/temp_folder.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::query_value;

// Fixture with one registered library, lib, and an empty target folder, lib/out. Source files go
// into folders that the tests create themselves through indexed().
class FileMoves : public test_support::RoutesOnDatabase {
  protected:
    // The folder has to exist and the config has to be written before reload_config() runs;
    // without the registered library the route would answer 403 for lib/out.
    FileMoves() : RoutesOnDatabase(routes::files::add_routes) {
        lib = _dir.root() / "lib";
        fs::create_directories(lib / "out");
        // The innermost braces make an object and the pair around them an array, giving
        // {"library_folders": [{"path": "..."}]}.
        _dir.write_config(Json{{"library_folders", {{{"path", lib.string()}}}}}.dump());
        core::config::reload_config();
        // The callback captures this, so it must not outlive the fixture; the destructor takes it
        // out again.
        core::ipc_bridge::set_local_path_locks(
            [this](const std::vector<std::string>& paths, bool lock) {
                // One entry per path, in the order received, so a test can check the order of
                // paths as well as the pairing of lock and unlock.
                for (const auto& p : paths) locks.push_back((lock ? "lock " : "unlock ") + p);
                // Runs on locking and not on unlocking, after the paths were recorded. An empty
                // on_lock is skipped because calling an empty std::function throws.
                if (lock && on_lock) on_lock();
            });
    }
    ~FileMoves() override { core::ipc_bridge::reset_requests(); }

    // A file on disk with its row; returns the row id.
    std::int64_t indexed(const fs::path& path, const std::string& bytes = "solid") {
        // The constructor makes lib/out but no source folder, so this relies on write_file to
        // create the parent of the path.
        test_support::write_file(path, bytes);
        return test_support::FileRow(path.parent_path().string())
            .named(path.filename().string())
            .library(lib.string())
            .insert();
    }

    // Goes through the HTTP client rather than the handler, so status codes and the validation of
    // the body are tested too.
    http::TestResponse move(const Json& body) const {
        return client().post("/api/files/move", body.dump());
    }

    // Reads the row back from the database, which shows whether it really followed the file,
    // whatever the answer claims.
    std::string filepath_of(std::int64_t id) const {
        return query_value("SELECT filepath FROM stl_files WHERE id=?", {id}).as_text();
    }

    fs::path lib;
    // Grows over the whole test as "lock <path>" and "unlock <path>"; nothing empties it between
    // two moves.
    std::vector<std::string> locks;
    // Work to do while the move holds its locks. What it changes comes too late for the conflict
    // check, so the move itself has to cope with it.
    std::function<void()> on_lock;
};

// Sends no conflict_strategy, which behaves as "ask": a single conflict holds back the whole
// batch, including files that could have moved.
TEST_F(FileMoves, AskReportsConflictsAndMovesNothing) {
    // The contents differ in length on purpose: "incoming!" has 9 bytes and "old" has 3, so
    // swapped sizes in the answer would show.
    const std::int64_t part = indexed(lib / "in" / "part.stl", "incoming!");
    const std::int64_t free = indexed(lib / "in" / "free.stl");
    test_support::write_file(lib / "out" / "part.stl", "old");
    // No row has the id 999. It has to come back as an error of its own without hiding the
    // conflict or the moveable file.
    const Json answer =
        move({{"file_ids", {part, free, 999}}, {"target_path", (lib / "out").string()}}).json();
    // The times are read after the request, which works because an answer of "conflicts" leaves
    // both files untouched.
    struct stat existing {
    }, incoming{};
    ::stat((lib / "out" / "part.stl").c_str(), &existing);
    ::stat((lib / "in" / "part.stl").c_str(), &incoming);
    // Comparing the dumped text of an ordered_json pins the order of the keys along with their
    // values.
    EXPECT_EQ(answer.dump(), Json({{"status", "conflicts"},
                                   {"conflicts",
                                    {{{"file_id", part},
                                      {"filename", "part.stl"},
                                      {"existing_size", 3},
                                      {"existing_mtime", existing.st_mtim.tv_sec},
                                      {"incoming_size", 9},
                                      {"incoming_mtime", incoming.st_mtim.tv_sec}}}},
                                   {"moveable", {free}},
                                   {"errors", {{{"file_id", 999}, {"reason", "source_missing"}}}}})
                                 .dump());
    // free.stl was listed as moveable and still stays, and no lock was requested: asking has no
    // side effect on files or locks.
    EXPECT_TRUE(fs::exists(lib / "in" / "free.stl"));
    EXPECT_TRUE(locks.empty());
}

// The target already holds part.stl and part (1).stl, so the first free number for an incoming
// part.stl is 2. Neither of the two may change under any strategy.
TEST_F(FileMoves, SkipAndRenameKeepEveryFile) {
    test_support::write_file(lib / "out" / "part.stl", "old");
    test_support::write_file(lib / "out" / "part (1).stl", "older");
    const struct {
        const char* strategy;
        const char* status;
        std::string kept_name;  // where the incoming part.stl ends up
    } cases[] = {
        {"skip", "ok", ""},
        {"ask", "ok", ""},  // clear after the check once part.stl is gone: behaves as skip
        {"rename", "ok", "part (2).stl"},
    };
    // The target folder is kept from case to case. The second file is named after the strategy
    // (skip.stl, ask.stl, rename.stl), so that it meets no leftover of an earlier case.
    for (const auto& c : cases) {
        // Sources and rows start afresh; otherwise the part.stl that "skip" left behind would
        // still own its row in the next case.
        fs::remove_all(lib / "in");
        execute("DELETE FROM stl_files");
        const std::int64_t part = indexed(lib / "in" / "part.stl", "incoming");
        const std::int64_t free = indexed(lib / "in" / (std::string(c.strategy) + ".stl"));
        // With part.stl in the list "ask" would stop at the conflict and move nothing, so this
        // case sends the free file alone.
        const std::vector<std::int64_t> ids = std::string(c.strategy) == "ask"
                                                  ? std::vector<std::int64_t>{free}
                                                  : std::vector<std::int64_t>{part, free};
        // The target ends in a slash here. The stored paths must not show it, neither as a double
        // slash in filepath nor at the end of directory.
        const Json answer = move({{"file_ids", ids},
                                  {"target_path", (lib / "out").string() + "/"},
                                  {"conflict_strategy", c.strategy}})
                                .json();
        EXPECT_EQ(answer["status"], c.status) << c.strategy;
        const fs::path free_to = lib / "out" / (std::string(c.strategy) + ".stl");
        EXPECT_EQ(filepath_of(free), free_to.string()) << c.strategy;
        // A move has to rewrite directory as well as filepath, and library_folder must still name
        // the library. One joined string checks the three columns together.
        EXPECT_EQ(query_value("SELECT directory || '|' || filename || '|' || library_folder FROM "
                              "stl_files WHERE id=?",
                              {free})
                      .as_text(),
                  (lib / "out").string() + "|" + c.strategy + ".stl|" + lib.string());
        EXPECT_EQ(test_support::read_file(lib / "out" / "part.stl"), "old") << c.strategy;
        EXPECT_EQ(test_support::read_file(lib / "out" / "part (1).stl"), "older") << c.strategy;
        // A skipped file is no error: the status stays "ok", the file is listed under "skipped"
        // with its reason and its row keeps the old path.
        if (std::string(c.strategy) == "skip") {
            EXPECT_EQ(answer["skipped"],
                      Json({{{"file_id", part}, {"reason", "conflict_skipped"}}}));
            EXPECT_EQ(filepath_of(part), (lib / "in" / "part.stl").string());
        }
        if (!c.kept_name.empty()) {
            const fs::path to = lib / "out" / c.kept_name;
            EXPECT_EQ(test_support::read_file(to), "incoming");
            EXPECT_EQ(answer["renamed"],
                      Json({{{"file_id", part}, {"from", "part.stl"}, {"to", c.kept_name}}}));
            // Results follow the order of the request, and part was sent before free, so it is the
            // first entry.
            EXPECT_EQ(answer["moved"][0], Json({{"file_id", part},
                                                {"from", (lib / "in" / "part.stl").string()},
                                                {"to", to.string()}}));
            EXPECT_EQ(filepath_of(part), to.string());
            fs::remove(to);
        }
        // Exactly one "moved" entry belongs to the moved row; a second would mean the move was
        // logged twice.
        EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_change_log WHERE file_id=? AND "
                              "action='moved'",
                              {free})
                      .as_int(),
                  1);
    }
}

// The target is checked before the files are looked at: id 1 has no row here, and the answer is
// still about the target.
TEST_F(FileMoves, RefusesDestinationsOutsideTheLibrary) {
    test_support::write_file(lib / "file.stl", "x");
    fs::create_directories(_dir.root() / "elsewhere");
    // The last case begins with the library's path but leaves it: from lib/out the first ".."
    // leads to lib, the second to its parent, and "elsewhere" lies there. A plain comparison of
    // prefixes would accept it.
    const struct {
        std::string target;
        int status;
        const char* detail;
    } cases[] = {
        {(lib / "file.stl").string(), 400, "target_path does not exist or is not a directory"},
        {(lib / "missing").string(), 400, "target_path does not exist or is not a directory"},
        {"", 400, "target_path does not exist or is not a directory"},
        {(_dir.root() / "elsewhere").string(), 403,
         "target_path outside registered library folders"},
        {(lib / "out" / ".." / ".." / "elsewhere").string(), 403,
         "target_path outside registered library folders"},
    };
    for (const auto& c : cases) {
        const http::TestResponse answer = move({{"file_ids", {1}}, {"target_path", c.target}});
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.json(), Json({{"detail", c.detail}})) << c.target;
    }
    // An empty list and an unknown strategy are faults of the body. Both requests name a valid
    // target, so 422 cannot stem from the folder.
    EXPECT_EQ(move({{"file_ids", Json::array()}, {"target_path", lib.string()}}).status, 422);
    EXPECT_EQ(
        move({{"file_ids", {1}}, {"target_path", lib.string()}, {"conflict_strategy", "x"}}).status,
        422);
}

// One request mixes a file that is already in the target, a file that can move and the same id a
// second time.
TEST_F(FileMoves, ReportsEveryFileOnItsOwn) {
    // Under "rename" this file would collide with itself and become "here (1).stl" if the check
    // for the same folder did not come first.
    const std::int64_t inside = indexed(lib / "out" / "here.stl");
    const std::int64_t twice = indexed(lib / "in" / "twice.stl");
    const Json answer = move({{"file_ids", {inside, twice, twice}},
                              {"target_path", (lib / "out").string()},
                              {"conflict_strategy", "rename"}})
                            .json();
    // One move succeeded and two entries failed, hence "partial". The repeated id fails with
    // source_missing because its first mention has already moved the file.
    EXPECT_EQ(answer["status"], "partial");
    EXPECT_EQ(answer["errors"], Json({{{"file_id", inside}, {"reason", "already_in_target"}},
                                      {{"file_id", twice}, {"reason", "source_missing"}}}));
    EXPECT_EQ(answer["moved"].size(), 1u);
    EXPECT_TRUE(fs::exists(lib / "out" / "here.stl"));
    EXPECT_FALSE(fs::exists(lib / "out" / "here (1).stl"));
}

// The row cannot follow: the file goes back and the row stays as it was.
TEST_F(FileMoves, MovesTheFileBackWhenTheRowCannotFollow) {
    const std::int64_t taken = indexed(lib / "in" / "taken.stl", "mine");
    // There is a row but no file at this path, so the check on the disk finds the name free and
    // the clash appears when the moving row is updated.
    test_support::FileRow(lib.string() + "/out").named("taken.stl").insert();  // holds the path
    const std::int64_t ignored = indexed(lib / "in" / "ignored.stl", "mine too");
    // RAISE(IGNORE) makes SQLite skip the row without an error. The UPDATE succeeds and changes
    // nothing, so the absence of an error is not enough to call the move done.
    execute(
        "CREATE TRIGGER keep_row BEFORE UPDATE ON stl_files WHEN OLD.filename = 'ignored.stl' "
        "BEGIN SELECT RAISE(IGNORE); END");
    const Json answer = move({{"file_ids", {taken, ignored}},
                              {"target_path", (lib / "out").string()},
                              {"conflict_strategy", "skip"}})
                            .json();
    // No file got through, so the status is "error" and not "partial".
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["errors"], Json({{{"file_id", taken}, {"reason", "db_update_failed"}},
                                      {{"file_id", ignored}, {"reason", "db_update_failed"}}}));
    EXPECT_EQ(test_support::read_file(lib / "in" / "taken.stl"), "mine");
    EXPECT_EQ(test_support::read_file(lib / "in" / "ignored.stl"), "mine too");
    EXPECT_FALSE(fs::exists(lib / "out" / "taken.stl"));
    EXPECT_EQ(filepath_of(taken), (lib / "in" / "taken.stl").string());
    // The log has to agree with the outcome: a move that was taken back leaves no "moved" entry.
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_change_log").as_int(), 0);
    // Both paths were locked for the move and unlocked whatever its outcome.
    const std::string src = (lib / "in" / "taken.stl").string();
    const std::string dst = (lib / "out" / "taken.stl").string();
    // Files are locked one after the other: source and target of the first are released again
    // before the second is locked, so its calls fill the first four entries.
    EXPECT_EQ(
        std::vector<std::string>(locks.begin(), locks.begin() + 4),
        (std::vector<std::string>{"lock " + src, "lock " + dst, "unlock " + src, "unlock " + dst}));
    // Two files with two paths, each path locked once and unlocked once, make eight.
    EXPECT_EQ(locks.size(), 8u);
}

// A scan that finds the moved file at its target between the rename and the
// row's update puts a row there. A row it made for this file gives way; any
// row that may hold something of its own stays, and the move is undone.
TEST_F(FileMoves, ARowTheScanMadeAtTheTargetGivesWayAndNoOtherDoes) {
    // target_row fills file_hash, seen and notes, in this order. A row gives way when its hash is
    // empty or equals the moved file's and nobody attached notes, a tag or a print to it. A NULL
    // hash on a seen row proves nothing about the content, so that row stays.
    const struct {
        const char* name;
        const char* target_row;  // the columns of the row at the target, as SQL values
        const char* user_data;   // run on that row (?1 its id), or ""
        bool gives_way;
    } cases[] = {
        {"placeholder", "'', 0, ''", "", true},
        {"processed", "'h-moved', 1, ''", "", true},
        {"other content", "'h-other', 1, ''", "", false},
        {"never hashed", "NULL, 1, ''", "", false},
        {"notes", "'', 0, 'mine'", "", false},
        {"tag", "'', 0, ''", "INSERT INTO file_tags (file_id, tag_id) SELECT ?1, MAX(id) FROM tags",
         false},
        {"print", "'h-moved', 1, ''",
         "INSERT INTO print_log (file_id, printed_at) VALUES (?1, '2024-01-01')", false},
    };
    // The "tag" case links to this row through MAX(id); without it the subselect would give NULL.
    execute("INSERT INTO tags (name) VALUES ('t')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that gives way leaves part.stl at the target, where the next one would meet it as
        // a conflict. The log is emptied because its exact content is compared below.
        fs::remove_all(lib / "in");
        fs::remove(lib / "out" / "part.stl");
        execute("DELETE FROM stl_files");
        execute("DELETE FROM file_change_log");
        const std::int64_t id = indexed(lib / "in" / "part.stl", "moved bytes");
        // 'h-moved' is a label and not the hash of the bytes, so a match with the target row can
        // come only from the stored columns.
        execute("UPDATE stl_files SET file_hash = 'h-moved', notes = 'keep' WHERE id = ?", {id});
        const fs::path target = lib / "out" / "part.stl";
        std::int64_t scan_row = 0;
        // Plays the scan: the row appears at the target while the move is under way, too late for
        // the conflict check.
        on_lock = [&] {
            // The three values are joined in as SQL text and not bound, which lets a case write
            // NULL as well as an empty string.
            execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder, "
                "file_hash, seen, notes) VALUES (?, 'part.stl', ?, ?, " +
                    std::string(c.target_row) + ")",
                {target.string(), (lib / "out").string(), lib.string()});
            scan_row = query_value("SELECT id FROM stl_files WHERE filepath = ?", {target.string()})
                           .as_int();
            if (*c.user_data) execute(c.user_data, {scan_row});
        };
        const Json answer = move({{"file_ids", {id}},
                                  {"target_path", (lib / "out").string()},
                                  {"conflict_strategy", "skip"}})
                                .json();
        // The lambda refers to target, scan_row and c of this pass of the loop, so it must be gone
        // before they are.
        on_lock = nullptr;
        // group_concat lists every row at the path, so two rows would show up as "3,4" instead of
        // passing as one. Without a row it yields NULL.
        const auto rows_at_target = [&] {
            return query_value("SELECT group_concat(id) FROM stl_files WHERE filepath = ?",
                               {target.string()})
                .lenient_text();
        };
        if (c.gives_way) {
            EXPECT_EQ(answer["status"], "ok") << answer.dump();
            // The moved row keeps its id and takes over the path; the scan's row is removed, not
            // merged with it.
            EXPECT_EQ(rows_at_target(), std::to_string(id));
            EXPECT_EQ(query_value("SELECT notes FROM stl_files WHERE id = ?", {id}).as_text(),
                      "keep");
            EXPECT_EQ(test_support::read_file(target), "moved bytes");
            // The row that gave way gets a "deleted" entry of its own ahead of the "moved" one,
            // for example "12 deleted,11 moved".
            EXPECT_EQ(query_value("SELECT group_concat(file_id || ' ' || action) FROM "
                                  "file_change_log")
                          .lenient_text(),
                      std::to_string(scan_row) + " deleted," + std::to_string(id) + " moved");
        } else {
            // A row that stays turns the move into db_update_failed: the file is back at its
            // source, both rows are unchanged and the log is empty.
            EXPECT_EQ(answer["errors"], Json({{{"file_id", id}, {"reason", "db_update_failed"}}}));
            EXPECT_EQ(rows_at_target(), std::to_string(scan_row));
            EXPECT_EQ(filepath_of(id), (lib / "in" / "part.stl").string());
            EXPECT_EQ(test_support::read_file(lib / "in" / "part.stl"), "moved bytes");
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(query_value("SELECT COUNT(*) FROM file_change_log").as_int(), 0);
        }
    }
}

TEST_F(FileMoves, NeverReplacesATargetThatAppearsBeforeTheMove) {
    const std::int64_t id = indexed(lib / "in" / "late.stl", "incoming");
    // The file arrives after the target was found free, so "skip" can no longer catch it. The move
    // itself must refuse to overwrite.
    on_lock = [&] { test_support::write_file(lib / "out" / "late.stl", "arrived first"); };
    const Json answer = move({{"file_ids", {id}},
                              {"target_path", (lib / "out").string()},
                              {"conflict_strategy", "skip"}})
                            .json();
    // The late file is reported as an error and not under "skipped", because the conflict check
    // had already passed.
    EXPECT_EQ(answer["errors"], Json({{{"file_id", id}, {"reason", "target_not_writable"}}}));
    EXPECT_EQ(test_support::read_file(lib / "out" / "late.stl"), "arrived first");
    EXPECT_EQ(test_support::read_file(lib / "in" / "late.stl"), "incoming");
    // The failed move still ends by unlocking its target.
    EXPECT_EQ(locks.back(), "unlock " + (lib / "out" / "late.stl").string());
}

TEST_F(FileMoves, MovesAcrossFileSystems) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    // The mount lies inside the library, so the source belongs to a registered folder and yet to
    // another file system. A plain rename fails there and the bytes have to be copied.
    test_support::TmpfsMount other(lib / "tmpfs");
    const std::int64_t id = indexed(other.path() / "far.stl", std::string(200000, 'x'));
    const Json answer = move({{"file_ids", {id}}, {"target_path", (lib / "out").string()}}).json();
    EXPECT_EQ(answer["status"], "ok") << answer.dump();
    // Comparing all 200000 bytes would reveal a copy that was cut short.
    EXPECT_EQ(test_support::read_file(lib / "out" / "far.stl"), std::string(200000, 'x'));
    EXPECT_FALSE(fs::exists(other.path() / "far.stl"));
}

// Taking a file out of a folder needs write permission on the folder, not on the file. Root is
// exempt from that check, so the test would prove nothing there.
TEST_F(FileMoves, AReadOnlySourceFolderLocksTheFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
    const std::int64_t id = indexed(lib / "ro" / "fixed.stl");
    fs::permissions(lib / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const Json answer = move({{"file_ids", {id}}, {"target_path", (lib / "out").string()}}).json();
    // Permissions come back before the assertions, so that the temporary folder can be cleared
    // away even when one of them fails.
    fs::permissions(lib / "ro", fs::perms::owner_all);
    EXPECT_EQ(answer["errors"], Json({{{"file_id", id}, {"reason", "source_locked"}}}));
    EXPECT_TRUE(fs::exists(lib / "ro" / "fixed.stl"));
}

TEST(NextFreeName, CountsUpBeforeTheLastExtension) {
    test_support::TempFolder folder;
    // These are the taken names; "free.stl" is left out so that one case gets its name back
    // unchanged.
    for (const char* name : {"Benchy.stl", "Benchy (1).stl", "plate.gcode.3mf", "README", ".rc"}) {
        test_support::write_file(folder / name, "");
    }
    // The number goes before the last extension: "plate.gcode.3mf" becomes "plate.gcode (1).3mf".
    // A name without a dot, or with just a leading one, has no extension and gets the number at
    // its end.
    const std::pair<const char*, const char*> cases[] = {
        {"free.stl", "free.stl"},
        {"Benchy.stl", "Benchy (2).stl"},
        {"plate.gcode.3mf", "plate.gcode (1).3mf"},
        {"README", "README (1)"},
        {".rc", ".rc (1)"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(routes::files::_next_free_name(folder / name), folder / expected) << name;
    }
    test_support::write_file(folder / "full.stl", "");
    // Together with full.stl itself this occupies 10000 names, the plain one and the numbers 1 to
    // 9999, which exhausts the search.
    for (int n = 1; n <= 9999; ++n) {
        test_support::write_file(folder / ("full (" + std::to_string(n) + ").stl"), "");
    }
    try {
        routes::files::_next_free_name(folder / "full.stl");
        // Reached only when the call returned; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        // what() of a filesystem_error may add text around the message, so the test searches for
        // the sentence instead of comparing the whole.
        EXPECT_NE(
            std::string(e.what()).find("Kein freier Name gefunden für " +
                                       (folder / "full.stl").string() + " nach 10.000 Versuchen"),
            std::string::npos)
            << e.what();
    }
}

TEST(NextFreeName, NumbersBeforeTheLastExtension) {
    test_support::TempFolder folder;
    const fs::path base = folder.path();
    // Nothing exists in the folder yet, so the name is free and comes back as it is.
    EXPECT_EQ(routes::files::_next_free_name(base / "a.stl"), base / "a.stl");
    for (const char* name : {"a.stl", "a (1).stl", "x.gcode.3mf", ".hidden"})
        test_support::write_file(base / name, "");
    EXPECT_EQ(routes::files::_next_free_name(base / "a.stl"), base / "a (2).stl");
    EXPECT_EQ(routes::files::_next_free_name(base / "x.gcode.3mf"), base / "x.gcode (1).3mf");
    EXPECT_EQ(routes::files::_next_free_name(base / ".hidden"), base / ".hidden (1)");
    // A taken name of 255 bytes: the stem gives way to the number.
    const std::string stem(251, 'l');
    // 251 bytes of stem and 4 of ".stl" make 255, the longest name common Linux file systems
    // accept.
    test_support::write_file(base / (stem + ".stl"), "");
    const fs::path numbered = routes::files::_next_free_name(base / (stem + ".stl"));
    // " (1)" takes 4 bytes, so the stem is cut from 251 to 247, and 247 + 4 + 4 is 255 again.
    EXPECT_EQ(numbered, base / (stem.substr(0, 247) + " (1).stl"));
    // Creating the file shows that the file system accepts the shortened name.
    test_support::write_file(numbered, "");
}

}  // namespace
