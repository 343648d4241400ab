/*
 * Puts damaged bytes where the database belongs and follows what the check at the start does with
 * them. The main test builds one sound database, keeps its bytes and then replaces the file for
 * each case, after closing the idle connections that still belong to the old one. A damaged file
 * has to move aside with its two companions and leave room for a new database, while a sound or
 * missing one is left alone. The last test covers wait_for_sound_database, which throws on damage
 * and changes nothing.
 */
#include "core/database_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/data_dir.h"
#include "core/database.h"
#include "support/data_dir.h"

namespace {

namespace fs = std::filesystem;
using core::database_check::damage_of;
using core::database_check::set_aside_damaged_database;
using test_support::read_file;
using test_support::write_file;

// The fixed seed gives the same bytes on every call. The last test relies on this when it compares
// the file with a second random_bytes(4096).
std::string random_bytes(std::size_t count) {
    std::mt19937 generator(34);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Appends to the whole file name, so stl_index.db becomes stl_index.db-wal; an empty suffix gives
// the file itself.
fs::path beside(const fs::path& file, const char* suffix) { return file.string() + suffix; }

class DatabaseCheck : public testing::Test {
  protected:
    // The bytes of a sound library database of a few hundred KB, -wal folded in.
    std::string good_database() {
        core_test::init_db_quietly();
        auto conn = core::database::get_db();
        for (int i = 0; i < 3000; ++i) {
            core_test::insert_file(conn, "/lib/model-" + std::to_string(i) + ".stl");
        }
        conn.commit();
        // Committed rows may still be only in the -wal. The checkpoint copies them into the main
        // file, so the bytes read next are a complete database on their own.
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        std::string bytes = read_file(core::config::DB_PATH());
        core::database::reset_persistent_settings();  // closes the idle connections
        return bytes;
    }

    test_support::TempDataDir dir_;
};

TEST_F(DatabaseCheck, ADamagedFileIsMovedAsideWithItsWalAndShm) {
    const std::string good = good_database();
    // The second case keeps the first 51200 bytes, so the sound file must be clearly larger for
    // that to be a real cut.
    ASSERT_GT(good.size(), 100000u);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {{"random bytes", random_bytes(65536)},
                          {"the first 50 KB of a sound file", good.substr(0, 50 * 1024)}};
    const fs::path db = core::config::DB_PATH();
    const std::string config_text = R"({"library_folders": [], "setup_complete": true})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Connections from good_database or from the previous round would still hold the old file,
        // so they are closed before it is removed.
        core::database::reset_persistent_settings();
        for (const char* leftover : {"", "-wal", "-shm"}) fs::remove(beside(db, leftover));
        write_file(db, c.bytes);
        write_file(beside(db, "-wal"), "wal of the damaged file");
        write_file(beside(db, "-shm"), "shm of the damaged file");
        dir_.write_config(config_text);

        testing::internal::CaptureStderr();
        const auto moved = set_aside_damaged_database();
        const std::string log = testing::internal::GetCapturedStderr();
        // The lines below look into the result, so the test stops here when nothing was moved.
        ASSERT_TRUE(moved);
        EXPECT_FALSE(moved->reason.empty());
        EXPECT_EQ(moved->moved_to.parent_path(), db.parent_path());
        EXPECT_TRUE(moved->moved_to.filename().string().starts_with("stl_index.db.bad-"));
        EXPECT_EQ(read_file(moved->moved_to), c.bytes);
        EXPECT_EQ(read_file(beside(moved->moved_to, "-wal")), "wal of the damaged file");
        // The -shm is only an index of the -wal, which SQLite rebuilds at will.
        EXPECT_TRUE(fs::exists(beside(moved->moved_to, "-shm")));
        // All three names must be free. An old -wal left beside a new database would belong to
        // another file.
        for (const char* gone : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(beside(db, gone)));
        EXPECT_NE(log.find(moved->moved_to.string()), std::string::npos);
        // The module remembers the move, so it can be asked for later and not only by the caller
        // that caused it.
        EXPECT_EQ(core::database_check::database_set_aside()->moved_to, moved->moved_to);
        EXPECT_EQ(read_file(core::config::CONFIG_PATH()), config_text);

        // A new database takes its place.
        core_test::init_db_quietly();
        // The new file sits at the old path, and damage_of finds nothing wrong with it.
        EXPECT_EQ(damage_of(db), std::nullopt);
    }
}

TEST_F(DatabaseCheck, ASoundOrMissingFileStaysWhereItIs) {
    const fs::path db = core::config::DB_PATH();
    fs::remove(db);
    // A missing file is not damage, and looking for one must not create it.
    EXPECT_EQ(set_aside_damaged_database(), std::nullopt);
    EXPECT_FALSE(fs::exists(db));
    const std::string good = good_database();
    EXPECT_EQ(set_aside_damaged_database(), std::nullopt);
    EXPECT_EQ(read_file(db), good);
    // Returns without an exception although it is given no time to wait: a sound file passes at
    // once.
    core::database_check::wait_for_sound_database(std::chrono::seconds(0));
}

TEST_F(DatabaseCheck, TheScannerAndWatcherNeverSetUpADamagedFile) {
    const fs::path db = core::config::DB_PATH();
    write_file(db, random_bytes(4096));
    testing::internal::CaptureStderr();
    // With a limit of zero seconds the call throws instead of waiting. The unchanged bytes show
    // that it neither moved the file nor wrote a schema into it.
    EXPECT_THROW(core::database_check::wait_for_sound_database(std::chrono::seconds(0)),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(db), random_bytes(4096));
}

}  // namespace
