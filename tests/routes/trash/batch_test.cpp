/*
 * Sends lists of file ids to the batch trash route and compares the answer with what is left on
 * disk, in the manifest and in the database. The failure cases make one step fail, such as the
 * move, the manifest save or the row deletion, and check that the earlier steps are undone or that
 * only the file concerned is reported. Most requests pass through a helper that also keeps the
 * server's stderr for checks on the log text. The last test leaves the route aside and drives the
 * watcher lock directly through a local callback.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ipc_bridge/requests.h"
#include "core/watcher_path_lock.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/trash_fixture.h"
#include "scanner/hashing.h"
#include "scanner/orchestrator/file_status.h"
#include "support/recording_channel.h"
#include "support/tmpfs_mount.h"

namespace {

using namespace trash_test;

class TrashBatch : public TrashRoutes {
  protected:
    // Posts the body and keeps what was written to stderr meanwhile, replacing the text of the
    // previous call. The capture covers the whole process and cannot be nested, so this must not
    // run on several threads at once.
    http::TestResponse batch(const std::string& body) {
        testing::internal::CaptureStderr();
        auto r = client().post("/api/files/trash/batch", body);
        stderr_ = testing::internal::GetCapturedStderr();
        return r;
    }
    // Builds the request body: ids({1, 2}) gives {"file_ids": [1, 2]}, and an empty list gives an
    // empty array.
    static std::string ids(std::initializer_list<std::int64_t> list) {
        std::string text = R"({"file_ids": [)";
        for (auto it = list.begin(); it != list.end(); ++it)
            text += (it == list.begin() ? "" : ", ") + std::to_string(*it);
        return text + "]}";
    }
    std::string stderr_;
};

TEST_F(TrashBatch, AnswersPerFileWithOneLockAndOneUnlock) {
    const std::int64_t a = add_file(library("one"), "a.stl");
    const std::int64_t b = add_file(library("one"), "b.stl", "bb", 0);
    test_support::RecordingChannel channel;

    // The second a adds neither a trashed entry nor an error, and the unknown id does not stop the
    // files after it. The answer keeps the order of the request.
    const auto r = batch(ids({a, 999999, b, a}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"partial","trashed":[)" + std::to_string(a) + "," +
                          std::to_string(b) +
                          R"(],"errors":[{"file_id":999999,"reason":"source_missing"}]})");
    const std::string paths = "[\"" + (library("one") / "a.stl").string() + "\",\"" +
                              (library("one") / "b.stl").string() + "\"]";
    // The unknown id has no path to lock, so both events name the same two files, in request
    // order. A lock for each file would show up as more lines.
    EXPECT_EQ(channel.lines(), (std::vector<std::string>{
                                   R"({"evt":"watcher_lock_paths","paths":)" + paths + "}",
                                   R"({"evt":"watcher_unlock_paths","paths":)" + paths + "}"}));
    EXPECT_EQ(manifest().size(), 2u);
    EXPECT_EQ(manifest()[1]["filesize"], 2);  // the disk's size for a row without one
    EXPECT_EQ(rows_of(a) + rows_of(b), 0);
}

TEST_F(TrashBatch, StatusTable) {
    const std::int64_t a = add_file(library("one"), "a.stl");
    // A record whose file is not there is not listed, and a save the batch
    // makes keeps it: the file may be on its way back.
    const Json stale =
        Json::parse(R"([{"uid": "old", "trash_path": "/nowhere/x.stl", "original_path": "/x"}])");
    test_support::write_file(manifest_path(), stale.dump());
    // Unlike a repeated id that was trashed, an unknown id given twice is reported twice.
    EXPECT_EQ(batch(ids({999999, 999999})).body,
              R"({"status":"error","trashed":[],"errors":[{"file_id":999999,"reason":)"
              R"("source_missing"},{"file_id":999999,"reason":"source_missing"}]})");
    EXPECT_EQ(manifest(), stale);
    EXPECT_EQ(client().get("/api/trash").json()["count"], 0);
    const std::int64_t vanished = add_file(library("one"), "vanished.stl");
    // Only the file goes, its row stays. The batch must report it as missing and leave the row
    // alone, while the other file is trashed.
    fs::remove(library("one") / "vanished.stl");
    EXPECT_EQ(batch(ids({vanished, a})).body, R"({"status":"partial","trashed":[)" +
                                                  std::to_string(a) + R"(],"errors":[{"file_id":)" +
                                                  std::to_string(vanished) +
                                                  R"(,"reason":"source_missing"}]})");
    EXPECT_EQ(rows_of(vanished), 1);
    const std::int64_t b = add_file(library("one"), "b.stl");
    EXPECT_EQ(batch(ids({b})).body,
              R"({"status":"ok","trashed":[)" + std::to_string(b) + R"(],"errors":[]})");
    // An empty list, a missing key, a text in place of the list and an id that is no number are
    // all refused as a whole, with no answer per file.
    for (const char* body :
         {R"({"file_ids": []})", "{}", R"({"file_ids": "1"})", R"({"file_ids": ["x"]})"}) {
        EXPECT_EQ(batch(body).status, 422) << body;
    }
}

TEST_F(TrashBatch, RecoveryAMovesEveryFileBackWhenTheManifestCannotBeSaved) {
    const std::int64_t a = add_file(library("one"), "sub/a.stl");
    const std::int64_t b = add_file(library("two"), "b.stl");
    // A folder, not empty, takes the name of the temporary file the manifest is saved through, so
    // the save fails after the files have moved.
    fs::create_directories(trash() / "_manifest.json.tmp" / "blocker");
    const auto r = batch(ids({a, b}));
    EXPECT_EQ(r.body, R"({"status":"error","trashed":[],"errors":[{"file_id":)" +
                          std::to_string(a) + R"(,"reason":"manifest_write_failed"},{"file_id":)" +
                          std::to_string(b) + R"(,"reason":"manifest_write_failed"}]})");
    EXPECT_NE(stderr_.find("[routes.trash] Manifest-Write fehlgeschlagen: "), std::string::npos)
        << stderr_;
    EXPECT_TRUE(fs::exists(library("one") / "sub/a.stl"));
    EXPECT_TRUE(fs::exists(library("two") / "b.stl"));
    // One row for each file: the rows may only be deleted once the manifest is saved.
    EXPECT_EQ(rows_of(a) + rows_of(b), 2);
    EXPECT_FALSE(fs::exists(manifest_path()));
}

TEST_F(TrashBatch, RecoveryBRestoresManifestAndFilesWhenTheCleanUpFails) {
    const std::int64_t keep = add_file(library("one"), "kept.stl");
    // Trashing one file first gives the recovery an existing manifest to restore. The text is
    // compared later as a whole, so rewriting it with other content would fail.
    ASSERT_EQ(batch(ids({keep})).status, 200);
    const std::string before = test_support::read_file(manifest_path());
    const std::int64_t a = add_file(library("one"), "a.stl");
    add_tag("t", a);
    // The trigger aborts deletions from stl_files, so it can only be created after the first
    // batch, which has to delete a row itself.
    execute(
        "CREATE TRIGGER fail_cleanup BEFORE DELETE ON stl_files "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

    const auto r = batch(ids({a}));
    EXPECT_EQ(r.body, R"({"status":"error","trashed":[],"errors":[{"file_id":)" +
                          std::to_string(a) + R"(,"reason":"db_cleanup_failed"}]})");
    EXPECT_NE(stderr_.find("[routes.trash] DB-Cleanup fehlgeschlagen: injected failure"),
              std::string::npos)
        << stderr_;
    EXPECT_TRUE(fs::exists(library("one") / "a.stl"));
    EXPECT_EQ(test_support::read_file(manifest_path()), before);
    // Two counts the file's row and its tag link. A link deleted before the abort must come back
    // with the rollback.
    EXPECT_EQ(rows_of(a), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_change_log WHERE file_id = ?", {a}), 0);
}

TEST_F(TrashBatch, FilesOnAnotherFileSystemAreCopiedWithTheirTimes) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    // A rename cannot cross from one file system to another, so this mount forces the route to
    // copy the file and then delete the source.
    test_support::TmpfsMount mount(library("usb"));
    const std::int64_t a = add_file(library("usb"), "sub/a.stl", "on tmpfs");
    const fs::file_time_type before = fs::last_write_time(library("usb") / "sub/a.stl");
    EXPECT_EQ(batch(ids({a})).body,
              R"({"status":"ok","trashed":[)" + std::to_string(a) + R"(],"errors":[]})");
    EXPECT_FALSE(fs::exists(library("usb") / "sub/a.stl"));
    EXPECT_EQ(test_support::read_file(trash() / "sub/a.stl"), "on tmpfs");
    EXPECT_EQ(fs::last_write_time(trash() / "sub/a.stl"), before);
}

TEST_F(TrashBatch, ACopyWhoseSourceCannotBeRemovedIsDeletedAgain) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    test_support::TmpfsMount mount(library("ro"));
    const std::int64_t a = add_file(library("ro"), "a.stl", "read-only");
    // Remounted read-only after the file was written: the copy to the trash can succeed, but
    // deleting the source cannot.
    ASSERT_EQ(::mount(nullptr, library("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto r = batch(ids({a}));
    EXPECT_EQ(r.body, R"({"status":"error","trashed":[],"errors":[{"file_id":)" +
                          std::to_string(a) + R"(,"reason":"unknown_fs_error"}]})");
    EXPECT_NE(stderr_.find("Trash FS-Move für id=" + std::to_string(a) + " scheiterte: "),
              std::string::npos);
    EXPECT_EQ(test_support::read_file(library("ro") / "a.stl"), "read-only");
    // The copy must go again, or the file would exist twice, with one of them in the trash without
    // a record.
    EXPECT_FALSE(fs::exists(trash() / "a.stl"));
    EXPECT_EQ(manifest(), Json::array());
    EXPECT_EQ(rows_of(a), 1);
}

TEST_F(TrashBatch, ConcurrentTrashOperationsKeepEveryRecord) {
    std::vector<std::int64_t> ids_;
    // Twelve libraries hold a file of the same name, so the threads compete for names in the trash
    // as well as for the manifest.
    for (int i = 0; i < 12; ++i)
        ids_.push_back(add_file(library("l" + std::to_string(i)), "Dragon.stl"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            const std::string id = std::to_string(ids_[i]);
            if (i % 2) {
                client().post("/api/files/" + id + "/trash", "");
            } else {
                // Posts directly instead of through batch(), whose stderr capture and stderr_
                // member the threads would share.
                client().post("/api/files/trash/batch", R"({"file_ids": [)" + id + "]}");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A save based on an outdated read of the manifest would drop another thread's record and make
    // this count smaller than twelve.
    EXPECT_EQ(manifest().size(), ids_.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);
    // One file keeps the plain name and the other eleven are numbered from 1 to 11. Which thread
    // gets which number is open.
    for (int n = 1; n < 12; ++n)
        EXPECT_TRUE(fs::exists(trash() / ("Dragon_" + std::to_string(n) + ".stl"))) << n;
}

TEST_F(TrashBatch, AFileInAReadOnlyFolderIsSourceLocked) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    const std::int64_t a = add_file(library("one"), "ro/a.stl");
    const std::int64_t b = add_file(library("one"), "b.stl");
    // Moving a file out of a folder needs write permission on that folder, so the file stays
    // readable but cannot leave.
    fs::permissions(library("one") / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = batch(ids({a, b}));
    // Given back before the checks, so that the folder can be cleaned up whatever they find.
    fs::permissions(library("one") / "ro", fs::perms::owner_all);
    EXPECT_EQ(r.body, R"({"status":"partial","trashed":[)" + std::to_string(b) +
                          R"(],"errors":[{"file_id":)" + std::to_string(a) +
                          R"(,"reason":"source_locked"}]})");
    EXPECT_TRUE(fs::exists(library("one") / "ro/a.stl"));
}

// A file deleted by hand after the batch chose its place in the trash, before
// its own move: it is missing, its row stays, the other file is trashed.
TEST_F(TrashBatch, AFileDeletedBetweenPlanAndMoveIsSourceMissing) {
    const std::int64_t a = add_file(library("one"), "a.stl");
    const std::int64_t b = add_file(library("one"), "b.stl");
    // The hook runs inside the request. a comes first in the list, so its move triggers the
    // deletion of b.stl before b's turn. A later call finds nothing to remove, which fs::remove
    // accepts.
    routes::trash::set_fault_hook([&](std::string_view point) {
        if (point == "trash.moved") fs::remove(library("one") / "b.stl");
    });
    const auto r = batch(ids({a, b}));
    // The hook is global and captures this test by reference, so it must not outlive it.
    routes::trash::set_fault_hook({});
    EXPECT_EQ(r.body, R"({"status":"partial","trashed":[)" + std::to_string(a) +
                          R"(],"errors":[{"file_id":)" + std::to_string(b) +
                          R"(,"reason":"source_missing"}]})");
    // That word belongs to the log line for a failed move; a file that has vanished is not logged
    // as one.
    EXPECT_EQ(stderr_.find("scheiterte"), std::string::npos) << stderr_;
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE id = ?", {b}), 1);
    EXPECT_EQ(manifest().size(), 1u);
}

// The record's content hash is the row's while the row still describes the
// file (as a scan decides), else read from the file.
TEST_F(TrashBatch, TheRecordCarriesTheContentHashOfTheFile) {
    struct Case {
        const char* stored_hash;
        bool row_current;  // the row's size and modification time are the file's
        bool stored_kept;
    };
    // The first hash is kept because the row is current. The second is well formed but the row's
    // time is wrong, and the third belongs to a current row but is no hash, so both are read from
    // the file.
    for (const Case& c :
         {Case{"0123456789abcdef0123456789abcdef", true, true},
          Case{"0123456789abcdef0123456789abcdef", false, false}, Case{"corrupt", true, false}}) {
        SCOPED_TRACE(std::string(c.stored_hash) + (c.row_current ? " current" : " stale"));
        // The content is 8 bytes long and the row says 8, so only the modification time decides
        // whether the row is current.
        const std::int64_t id = add_file(library("one"), "a.stl", "solid a\n", 8);
        const fs::path path = library("one") / "a.stl";
        // Read before the batch, since the file has left this path afterwards.
        const std::string read_hash = scanner::hashing::file_hash(path);
        const auto status = scanner::orchestrator::read_file_status(path.string());
        execute("UPDATE stl_files SET file_hash = ?, file_modified_at = ? WHERE id = ?",
                {c.stored_hash,
                 c.row_current ? scanner::orchestrator::file_time_text(status.modified)
                               : std::string("2001-01-01T00:00:00"),
                 id});
        batch(ids({id}));
        const Json record = manifest().back();
        EXPECT_EQ(record["file_hash"], c.stored_kept ? std::string(c.stored_hash) : read_hash);
        // The next case starts with an empty trash, where a.stl is free again.
        fs::remove_all(trash());
    }
}

TEST(WatcherPathLock, RefreshesTheLockUntilReleasedThenUnlocksOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> calls;  // true: lock, false: unlock
    core::ipc_bridge::set_local_path_locks([&](const std::vector<std::string>& paths, bool lock) {
        EXPECT_EQ(paths, std::vector<std::string>{"/lib/a.stl"});
        std::lock_guard guard(mutex);
        calls.push_back(lock);
        changed.notify_all();
    });
    {
        // Refreshing each millisecond makes the repeated lock calls arrive quickly. Leaving the
        // block releases the lock.
        core::ipc_bridge::WatcherPathLock lock({"/lib/a.stl"}, std::chrono::milliseconds(1));
        EXPECT_TRUE(lock.held());
        std::unique_lock guard(mutex);
        // Waiting gives up the mutex, so the callback can record its calls. The guard is declared
        // after the lock and so is destroyed first; otherwise the unlock call would wait forever
        // for the mutex.
        changed.wait(guard, [&] { return calls.size() >= 3; });
    }
    core::ipc_bridge::reset_requests();
    const std::size_t locks = std::count(calls.begin(), calls.end(), true);
    EXPECT_GE(locks, 3u);
    // Exactly one call is not a lock, and the next check shows it is the last: no refresh may
    // follow the unlock.
    EXPECT_EQ(calls.size(), locks + 1);
    EXPECT_FALSE(calls.back());
}

}  // namespace
