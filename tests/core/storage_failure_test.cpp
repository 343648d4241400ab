/*
 * Checks how an exception is turned into a message and a status for the user when a drive or
 * folder cannot be written. Each case wraps an exception, hands it to storage_failure_of and
 * expects either no result or a certain text and number. A full drive gives 507, and a read-only
 * drive or a missing permission gives 500. The expected texts carry marks for folders, which
 * with_places replaces by the paths of this run.
 */
#include "core/storage_failure.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/sqlite.h"
#include "support/data_dir.h"

namespace {

namespace fs = std::filesystem;
using core::storage_failure::storage_failure_of;

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// Takes the error by value as its own type E, so the stored exception keeps that type and the path
// and code that come with it.
template <class E>
std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(StorageFailure, TellsWhatHappenedToWhichFolder) {
    // Comes before the paths below are read, because they are to lie in this temporary folder.
    const test_support::TempDataDir dir;
    const std::string data = core::config::DATA_DIR().string();
    const fs::path library = dir.root() / "library";
    fs::create_directories(library);
    const fs::path model = library / "f0.stl";
    // The cases fix which folder is named: for a move the target's, for a file the one that holds
    // it, and for a path in the data folder the data folder itself. DATA-old only shares the
    // beginning of its name with the data folder and must not be taken for it. A message that
    // merely speaks of a full device does not count, since it carries no error code.
    const struct {
        const char* name;
        std::exception_ptr failure;
        // 0 where no result is expected; it is not compared then.
        int status;
        const char* text;  // "" for none: not a failure of the drive
    } cases[] = {
        {"a full database", failure(core::sqlite::OperationalError(SQLITE_FULL, "full")), 507,
         "Das Laufwerk des Datenordners ist voll (DATA). Bitte Platz schaffen und erneut "
         "versuchen."},
        {"a read-only database",
         failure(core::sqlite::OperationalError(SQLITE_READONLY, "readonly")), 500,
         "Das Laufwerk des Datenordners ist schreibgeschützt (DATA)."},
        {"a locked database", failure(core::sqlite::OperationalError(SQLITE_BUSY, "busy")), 0, ""},
        {"config.json's sibling on a full drive",
         failure(fs::filesystem_error("cannot write", core::config::CONFIG_PATH().string() + ".tmp",
                                      errno_code(ENOSPC))),
         507,
         "Das Laufwerk des Datenordners ist voll (DATA). Bitte Platz schaffen und erneut "
         "versuchen."},
        {"a move whose target drive is full",
         failure(fs::filesystem_error("cannot move", model, dir.root() / "other" / "f0.stl",
                                      errno_code(ENOSPC))),
         507, "Das Laufwerk von ROOT/other ist voll. Bitte Platz schaffen und erneut versuchen."},
        {"a quota that ran out", failure(fs::filesystem_error("x", library, errno_code(EDQUOT))),
         507, "Das Laufwerk von ROOT/library ist voll. Bitte Platz schaffen und erneut versuchen."},
        {"a library file on a read-only drive",
         failure(fs::filesystem_error("cannot move", model, errno_code(EROFS))), 500,
         "Der Ordner ROOT/library ist schreibgeschützt."},
        {"a library folder not writable",
         failure(fs::filesystem_error("cannot create", library, errno_code(EACCES))), 500,
         "Keine Berechtigung für den Ordner ROOT/library. Bitte seine Rechte prüfen."},
        {"the data folder not writable",
         failure(fs::filesystem_error("x", core::config::DB_PATH(), errno_code(EPERM))), 500,
         "Keine Berechtigung im Datenordner (DATA). Bitte seine Rechte prüfen."},
        {"a write without a path on a full drive",
         failure(std::system_error(ENOSPC, std::generic_category(), "write upload-1")), 507,
         "Das Laufwerk ist voll. Bitte Platz schaffen und erneut versuchen."},
        {"a read-only drive without a path",
         failure(std::system_error(EROFS, std::system_category(), "open")), 500,
         "Das Laufwerk ist schreibgeschützt."},
        {"another file-system error", failure(fs::filesystem_error("x", model, errno_code(ENOENT))),
         0, ""},
        {"a folder named like the data folder, beside it",
         failure(fs::filesystem_error("x", data + "-old/f", errno_code(EROFS))), 500,
         "Der Ordner DATA-old ist schreibgeschützt."},
        {"no failure of the system", failure(std::runtime_error("No space left on device")), 0, ""},
        {"nothing", std::exception_ptr(), 0, ""},
    };
    auto with_places = [&](std::string text) {
        for (const auto& [mark, place] :
             {std::pair<std::string, std::string>{"DATA", data}, {"ROOT", dir.root().string()}}) {
            // Goes on behind the inserted path, so a path that contains the mark itself is not
            // replaced again without end. "DATA-old" becomes the data folder's path followed by
            // "-old".
            for (auto at = text.find(mark); at != std::string::npos;
                 at = text.find(mark, at + place.size())) {
                text.replace(at, mark.size(), place);
            }
        }
        return text;
    };
    for (const auto& c : cases) {
        const auto found = storage_failure_of(c.failure);
        if (std::string(c.text).empty()) {
            EXPECT_FALSE(found) << c.name;
            continue;
        }
        // Has to stop the test on failure, because the next lines dereference the result.
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(core::storage_failure::storage_failure_text(*found), with_places(c.text))
            << c.name;
        EXPECT_EQ(core::storage_failure::storage_failure_status(*found), c.status) << c.name;
    }
}

}  // namespace
