/*
 * Checks how a library folder remembers the drives its files lie on, and how that memory keeps the
 * rows of vanished files while a drive is merely away. The fixture puts rows and records into the
 * database; a test then either asks a RemovalGuard why a vanished file is kept, or runs
 * record_devices and reads the records back. The helpers open their own connections, so what one
 * writes must be committed before the next can see it. An absent or swapped drive is imitated by
 * recording a device number that differs from the real one; the last tests mount a tmpfs instead.
 */
#include "core/library_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/data_dir.h"
#include "core/file_move_journal.h"
#include "platform/mounts.h"
#include "support/data_dir.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using core::library_devices::DeviceRecord;
using core::library_devices::read_records;
using core::library_devices::record_devices;
using core::library_devices::RemovalGuard;
using core::sqlite::Connection;
using core::sqlite::Value;

// If the platform has no device for the path, value() throws and the test fails instead of
// comparing with an invented number.
std::int64_t device_of(const fs::path& path) {
    return static_cast<std::int64_t>(platform::device_of(path.string()).value());
}

// The members are public because the lambdas in the GuardCase table call them through a
// LibraryDevices reference, from outside the class.
class LibraryDevices : public testing::Test {
  public:
    void SetUp() override {
        // dir_ is a member and so already constructed when SetUp runs; the database is set up
        // after it.
        core_test::init_db_quietly();
        fs::create_directories(library());
    }

    fs::path library() const { return dir_.root() / "library"; }
    std::string folder() const { return library().string(); }

    Connection db() const { return core::database::get_db(); }

    // A row of the library folder for a file (which need not exist).
    std::int64_t add_row(const fs::path& file) const {
        Connection conn = db();
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder) "
            "VALUES (?, ?, ?, ?)",
            {Value(file.string()), Value(file.filename().string()),
             Value(file.parent_path().string()), Value(folder())});
        // Read on the connection that did the insert, because SQLite keeps the last row id per
        // connection.
        const std::int64_t id = conn.last_insert_rowid();
        conn.commit();
        return id;
    }

    // Writes a record directly, bypassing record_devices, so that a test can claim a device or
    // mount root that does not match the disk. The path is the library folder itself or a mount
    // point inside it.
    void put_record(const std::string& path, std::int64_t device,
                    const std::string& mount_root) const {
        Connection conn = db();
        conn.execute(
            "INSERT OR REPLACE INTO library_devices (library_folder, path, device, mount_root) "
            "VALUES (?, ?, ?, ?)",
            {Value(folder()), Value(path), Value(static_cast<long long>(device)),
             Value(mount_root)});
        conn.commit();
    }

    std::vector<DeviceRecord> records() const {
        Connection conn = db();
        return read_records(conn, folder());
    }

    // An empty result means the row may be removed. The guard is built anew for each call, so it
    // judges the records as they stand at that moment.
    std::optional<std::string> why_kept(const fs::path& vanished) const {
        Connection conn = db();
        RemovalGuard guard(conn, folder());
        return guard.why_kept(vanished.string());
    }

    // The argument is a row id used as a mark: rows up to it were indexed before the scan, rows
    // above it by the scan. With 0, all rows count as new, since SQLite's automatic ids start at
    // 1.
    void record(std::int64_t newest_row_before_scan) const {
        Connection conn = db();
        record_devices(conn, folder(), newest_row_before_scan);
        // Committed here because records() reads through another connection.
        conn.commit();
    }

    std::string mount_root_of(const fs::path& path) const {
        return platform::place_of(path.string()).value().mount_root;
    }

    test_support::TempDataDir dir_;
};

void write_file(const fs::path& path) { test_support::write_file(path, "solid"); }

// ---- the judgement, one case per state of the folder ----

struct GuardCase {
    // Becomes part of the test's name, so it may hold only characters that GoogleTest accepts
    // there: letters, digits and underscores.
    const char* name;
    // Prepares the library (with a file "gear.stl" that vanished below it)
    // and its record; returns the reason expected, or "" for removal.
    std::string (*prepare)(LibraryDevices& test);
};

class GuardTest : public LibraryDevices, public testing::WithParamInterface<GuardCase> {};

// The case must prepare the disk and the records before the guard looks at them. None of the cases
// creates sub/gear.stl, so the file is missing in all of them and only its surroundings differ.
TEST_P(GuardTest, JudgesTheVanishedFile) {
    const std::string expected = GetParam().prepare(*this);
    const std::optional<std::string> reason = why_kept(library() / "sub" / "gear.stl");
    EXPECT_EQ(reason.value_or(""), expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, GuardTest,
    testing::Values(GuardCase{"NoRecordAndOtherFilesRemain",
                              [](LibraryDevices& g) {
                                  // A file still present shows that the folder has its content, so
                                  // even without a record the missing one counts as deleted.
                                  write_file(g.library() / "other.stl");
                                  return std::string();
                              }},
                    GuardCase{"NoRecordAndTheFolderIsEmpty",
                              [](LibraryDevices&) {
                                  // Without a record, an emptied folder looks just like the bare
                                  // mount point of an absent drive, so the row is kept.
                                  return std::string(
                                      "Bibliotheksordner leer (Laufwerk nicht eingehängt?)");
                              }},
                    GuardCase{"RecordedFolderTheUserEmptied",
                              [](LibraryDevices& g) {
                                  // The folder is as empty as in the case before, but device and
                                  // mount root match the record: the right drive is there, and the
                                  // emptiness is real.
                                  g.put_record(g.folder(), device_of(g.library()),
                                               g.mount_root_of(g.library()));
                                  return std::string();
                              }},
                    GuardCase{"RecordedFolderIsMissing",
                              [](LibraryDevices& g) {
                                  g.put_record(g.folder(), device_of(g.library()),
                                               g.mount_root_of(g.library()));
                                  // Removed only after the record is written, because device_of
                                  // and mount_root_of look at the folder on disk.
                                  fs::remove_all(g.library());
                                  return g.folder() +
                                         " nicht gefunden (Laufwerk nicht eingehängt?)";
                              }},
                    GuardCase{"DriveOfTheRecordedFolderIsAway",
                              [](LibraryDevices& g) {
                                  // Recorded as a mount point of its own; now it lies on
                                  // the drive above it.
                                  write_file(g.library() / "stray.stl");
                                  // Recording the folder as its own mount root says that a drive
                                  // was mounted right there. The real mount root now lies higher
                                  // up, so stray.stl proves nothing about the library's own drive.
                                  g.put_record(g.folder(), device_of(g.library()) + 1, g.folder());
                                  return "Laufwerk von " + g.folder() + " nicht eingehängt";
                              }},
                    GuardCase{"AnotherDriveAtTheRecordedPlace",
                              [](LibraryDevices& g) {
                                  write_file(g.library() / "other.stl");
                                  // The mount root agrees and only the device differs: with a real
                                  // device of 42 the record says 43. That reads as another drive
                                  // in the same place, not as an absent one.
                                  g.put_record(g.folder(), device_of(g.library()) + 1,
                                               g.mount_root_of(g.library()));
                                  return "anderes Laufwerk in " + g.folder();
                              }},
                    GuardCase{"DriveOfARecordedMountPointInsideIsAway",
                              [](LibraryDevices& g) {
                                  const std::string sub = (g.library() / "sub").string();
                                  fs::create_directories(sub);
                                  g.put_record(g.folder(), device_of(g.library()),
                                               g.mount_root_of(g.library()));
                                  // The library's own record matches, so it would allow removal.
                                  // The vanished file lies below sub, however, and sub exists
                                  // without its recorded drive, so the inner record decides.
                                  g.put_record(sub, device_of(g.library()) + 1, sub);
                                  return "Laufwerk von " + sub + " nicht eingehängt";
                              }},
                    GuardCase{"RecordedMountPointInsideIsMissing",
                              [](LibraryDevices& g) {
                                  const std::string sub = (g.library() / "sub").string();
                                  write_file(g.library() / "other.stl");
                                  g.put_record(g.folder(), device_of(g.library()),
                                               g.mount_root_of(g.library()));
                                  // Unlike in the case before, sub itself was not created, so the
                                  // reason names a missing folder instead of a drive that is not
                                  // mounted.
                                  g.put_record(sub, device_of(g.library()) + 1, sub);
                                  return sub + " nicht gefunden (Laufwerk nicht eingehängt?)";
                              }},
                    GuardCase{"SourceOfAJournalledMove",
                              [](LibraryDevices& g) {
                                  write_file(g.library() / "other.stl");
                                  g.put_record(g.folder(), device_of(g.library()),
                                               g.mount_root_of(g.library()));
                                  // The folder's record matches and would let the row go, as in
                                  // the last case below; only the journal keeps it. Two entries
                                  // are added, so the guard has to find the one whose source is
                                  // gear.stl.
                                  const auto journal = core::file_move_journal::journal_beside(
                                      core::config::DB_PATH());
                                  for (const char* name : {"gear.stl", "other-gone.stl"}) {
                                      journal.add(core::file_move_journal::entry_for(
                                          {7, (g.library() / "sub" / name).string(),
                                           (g.library() / "out" / name).string(), g.folder()}));
                                  }
                                  return std::string("Verschiebung nicht abgeschlossen");
                              }},
                    GuardCase{"RemovedSubFolderOnTheRecordedDrive",
                              [](LibraryDevices& g) {
                                  write_file(g.library() / "other.stl");
                                  // The folder sub is missing here too, but no record calls it a
                                  // mount point. It belonged to the library's drive, which is
                                  // present, so its files count as deleted.
                                  g.put_record(g.folder(), device_of(g.library()),
                                               g.mount_root_of(g.library()));
                                  return std::string();
                              }}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- writing the record ----

TEST_F(LibraryDevices, TheFirstRecordHoldsTheFolderAsItIsNow) {
    write_file(library() / "a.stl");
    record(0);
    const auto written = records();
    // One record is enough, because the library has no mount point inside it.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].path, folder());
    EXPECT_EQ(written[0].device, device_of(library()));
    EXPECT_EQ(written[0].mount_root, mount_root_of(library()));
}

// The library is recorded on one device and found on another. The new device is accepted if a file
// indexed earlier is back, or if no such file is missing. New files beside missing old ones do not
// count, since they may lie on the wrong drive.
struct ChangedCase {
    const char* name;
    bool old_file_back;   // a file indexed before the scan exists again
    bool new_file_found;  // a file first indexed by this scan exists
    bool old_file_gone;   // a file indexed before the scan is missing
    bool accepted;
};

class ChangedDriveTest : public LibraryDevices, public testing::WithParamInterface<ChangedCase> {};

TEST_P(ChangedDriveTest, TheNewDeviceIsTakenOnlyOnceTheLibrarysDriveIsBack) {
    const ChangedCase& c = GetParam();
    const std::int64_t old_device = device_of(library()) + 7;
    // Only the device is wrong; the mount root is the real one, so the outcome depends on the
    // files alone.
    put_record(folder(), old_device, mount_root_of(library()));
    std::int64_t newest_before = 0;
    if (c.old_file_back) {
        write_file(library() / "back.stl");
        newest_before = add_row(library() / "back.stl");
    }
    // The mark must cover both old rows. In an empty table back.stl gets id 1 and gone.stl id 2,
    // so the mark becomes 2.
    if (c.old_file_gone) newest_before = std::max(newest_before, add_row(library() / "gone.stl"));
    if (c.new_file_found) {
        write_file(library() / "new.stl");
        // Added after the mark is taken, so its id lies above it. With gone.stl as row 1, new.stl
        // becomes row 2 and counts as found by this scan.
        add_row(library() / "new.stl");
    }

    record(newest_before);

    // A changed device replaces the folder's record or leaves it alone; it does not add a second
    // one.
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].device, c.accepted ? device_of(library()) : old_device);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedDriveTest,
    testing::Values(ChangedCase{"OldFileBackOthersGone", true, false, true, true},
                    ChangedCase{"NothingIndexedIsMissing", false, true, false, true},
                    ChangedCase{"OnlyNewFilesBesideMissingOnes", false, true, true, false},
                    ChangedCase{"EverythingMissing", false, false, true, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LibraryDevices, AnAwayMountPointIsKeptWhileRowsNeedItAndForgottenAfterwards) {
    const std::string sub = (library() / "sub").string();
    fs::create_directories(sub);
    put_record(folder(), device_of(library()), mount_root_of(library()));
    // sub exists but lies on the library's drive, while its record names another device, so its
    // drive counts as away.
    put_record(sub, device_of(library()) + 1, sub);
    const std::int64_t id = add_row(library() / "sub" / "gear.stl");

    record(id);
    EXPECT_EQ(records().size(), 2u) << "the row of gear.stl needs the record";

    Connection conn = db();
    conn.execute("DELETE FROM stl_files WHERE id = ?", {Value(static_cast<long long>(id))});
    // Must be committed before record() opens its own connection, which would otherwise still see
    // the row and could not write beside the open transaction.
    conn.commit();
    record(id);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].path, folder());
}

TEST_F(LibraryDevices, TheRecordOfARemovedFolderIsForgotten) {
    // Gives forget a record to remove; like record_devices, it works on the caller's connection
    // and is followed by a commit here.
    record(0);
    Connection conn = db();
    core::library_devices::forget(conn, folder());
    conn.commit();
    EXPECT_TRUE(records().empty());
}

// ---- with real mounts ----

class MountedDevices : public LibraryDevices {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, and doing it first avoids preparing
        // a library for nothing.
        SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
        LibraryDevices::SetUp();
    }
};

TEST_F(MountedDevices, AMountPointInsideIsRecordedAndItsAbsenceKeepsTheRows) {
    test_support::TmpfsMount drive(library() / "nas");
    write_file(library() / "own.stl");
    write_file(drive.path() / "gear.stl");
    add_row(drive.path() / "gear.stl");

    record(0);
    const auto written = records();
    ASSERT_EQ(written.size(), 2u);
    // The library folder's record is expected first and the mount point inside it second.
    EXPECT_EQ(written[1].path, drive.path().string());
    EXPECT_EQ(written[1].device, device_of(drive.path()));
    EXPECT_EQ(written[1].mount_root, drive.path().string());

    // The directory remains after unmounting and now lies on the library's drive, hence the
    // expected reason is "nicht eingehängt" and not "nicht gefunden".
    drive.unmount();
    EXPECT_EQ(why_kept(drive.path() / "gear.stl"),
              "Laufwerk von " + drive.path().string() + " nicht eingehängt");
    // This file lies outside the mount point, so the absent drive does not protect it.
    EXPECT_EQ(why_kept(library() / "own-gone.stl"), std::nullopt);
    // The row of gear.stl has id 1, so with this mark it counts as indexed before the scan, and it
    // still needs the drive's record.
    record(1);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[1].device, written[1].device) << "the absent drive's record stays";
}

TEST_F(MountedDevices, ADriveMountedSinceTheLastRecordHidesFilesRatherThanDeletingThem) {
    write_file(library() / "own.stl");
    // Recorded before the mount, so the drive in sub has no record. Its mount covers whatever sub
    // held, which is why a file missing below it is not taken as deleted.
    record(0);
    test_support::TmpfsMount drive(library() / "sub");

    EXPECT_EQ(why_kept(library() / "sub" / "deep" / "gear.stl"),
              "Laufwerk in " + drive.path().string() + " noch nicht erfasst");
}

}  // namespace
