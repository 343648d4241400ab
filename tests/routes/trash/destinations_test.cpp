/*
 * Pins down the path rules that trashing and restoring rest on: where a file lands relative to its
 * library folder, which name is picked when the wanted one is taken, which names count as such a
 * pick, and whether a path lies inside a folder once links are followed. The last test maps errno
 * values to the reason reported for a failed move. Rules about plain strings are kept in tables
 * and need no files. The free-name search and the inside check work on real files in a temporary
 * folder, because there the answer depends on what is on disk.
 */
#include "routes/trash/destinations.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::trash::free_name;
using routes::trash::relative_destination;

TEST(TrashDestinations, RelativeToTheLibraryFolderElseTheBareName) {
    struct Case {
        const char* name;
        const char* filepath;
        const char* library;
        const char* filename;
        const char* expected;
    };
    // Folders are compared part by part, not as text: "/library2/a.stl" starts with the characters
    // "/lib" and still gets the bare name. Dot-dot is resolved before the comparison, so
    // "/lib/../etc/a.stl" counts as lying in /etc. The fallback keeps just the last part of the
    // file name: "../../evil.stl" becomes "evil.stl" and cannot climb out of the folder it is
    // joined to.
    const Case cases[] = {
        {"below the library", "/lib/sub/a.stl", "/lib", "a.stl", "sub/a.stl"},
        {"library with a trailing slash", "/lib/sub/a.stl", "/lib/", "a.stl", "sub/a.stl"},
        {"no library folder", "/lib/sub/a.stl", "", "a.stl", "a.stl"},
        {"outside the library", "/other/a.stl", "/lib", "a.stl", "a.stl"},
        {"a name that only starts alike", "/library2/a.stl", "/lib", "a.stl", "a.stl"},
        {"other letter case is another folder", "/Lib/a.stl", "/lib", "a.stl", "a.stl"},
        {"dot-dot leaves the library", "/lib/../etc/a.stl", "/lib", "a.stl", "a.stl"},
        {"a file name with a folder in it", "/x/a.stl", "", "../../evil.stl", "evil.stl"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relative_destination(c.filepath, c.library, c.filename), fs::path(c.expected))
            << c.name;
    }
}

TEST(TrashDestinations, FreeNamesCountBehindTheStemOfTheLastSuffix) {
    test_support::TempFolder folder;
    struct Case {
        const char* taken;
        const char* wanted;
        const char* infix;
        const char* expected;
    };
    // The infix and the number go before the last suffix, so "part.gcode.3mf" becomes
    // "part.gcode_1.3mf", and a name without a suffix gets them at its end. Counting starts at 1
    // and passes over taken numbers: with m.stl and m_restored_1.stl present the answer is
    // m_restored_2.stl.
    const Case cases[] = {
        {"", "Dragon.stl", "_", "Dragon.stl"},
        {"Dragon.stl", "Dragon.stl", "_", "Dragon_1.stl"},
        {"Dragon.stl Dragon_1.stl", "Dragon.stl", "_", "Dragon_2.stl"},
        {"part.gcode.3mf", "part.gcode.3mf", "_", "part.gcode_1.3mf"},
        {"README", "README", "_", "README_1"},
        {"model.gcode.3mf", "model.gcode.3mf", "_restored_", "model.gcode_restored_1.3mf"},
        {"m.stl m_restored_1.stl", "m.stl", "_restored_", "m_restored_2.stl"},
    };
    // A numbered folder for each case keeps the files of one case from taking names in the next.
    int round = 0;
    for (const Case& c : cases) {
        const fs::path dir = folder / std::to_string(++round);
        fs::create_directories(dir);
        std::string names = c.taken;
        // Splits the list at its spaces. For the last name find() gives npos, which min() turns
        // into the length: "Dragon.stl Dragon_1.stl" yields 0 to 10, then 11 to 23, and start 24
        // ends the loop. An empty list creates no file.
        for (std::size_t start = 0; start < names.size();) {
            const std::size_t end = std::min(names.find(' ', start), names.size());
            test_support::write_file(dir / names.substr(start, end - start), "x");
            start = end + 1;
        }
        EXPECT_EQ(free_name(dir / c.wanted, c.infix), dir / c.expected)
            << c.wanted << " " << c.taken;
    }
}

TEST(TrashDestinations, ANumberedNameOfATaken255ByteNameStaysWithin255Bytes) {
    test_support::TempFolder folder;
    // 251 bytes and the four of ".stl" make 255, the longest name common file systems accept.
    const std::string stem(251, 'm');
    test_support::write_file(folder / (stem + ".stl"), "x");
    // "_restored_1" needs 11 bytes and ".stl" 4, so 240 of the 251 stem bytes remain. The stem
    // gives way, never the number or the suffix.
    const fs::path free = free_name(folder / (stem + ".stl"), "_restored_");
    EXPECT_EQ(free, folder / (stem.substr(0, 240) + "_restored_1.stl"));
    test_support::write_file(free, "y");  // the system takes the name
}

// The names free_name can give, and no others: what a restore's journal
// entry may name as its destination.
TEST(TrashDestinations, AFreeNameOfAPlaceIsItOrItsNumberedSibling) {
    const std::string stem(251, 'm');
    struct Case {
        std::string candidate;
        std::string wanted;
        bool free_name_of;
    };
    // The folder, the suffix and the infix must match, and the number must be one the search can
    // write: 1 to 9999 without a leading zero. A stem cut to fit 255 bytes still belongs to its
    // long original.
    const Case cases[] = {
        {"/lib/a/m.stl", "/lib/a/m.stl", true},
        {"/lib/a/m_restored_1.stl", "/lib/a/m.stl", true},
        {"/lib/a/m_restored_9999.stl", "/lib/a/m.stl", true},
        {"/lib/a/model.gcode_restored_2.3mf", "/lib/a/model.gcode.3mf", true},
        {"/lib/a/" + stem.substr(0, 240) + "_restored_1.stl", "/lib/a/" + stem + ".stl", true},
        {"/lib/b/m_restored_1.stl", "/lib/a/m.stl", false},
        {"/lib/a/m_restored_0.stl", "/lib/a/m.stl", false},
        {"/lib/a/m_restored_01.stl", "/lib/a/m.stl", false},
        {"/lib/a/m_restored_10000.stl", "/lib/a/m.stl", false},
        {"/lib/a/m_restored_1.obj", "/lib/a/m.stl", false},
        {"/lib/a/x_restored_1.stl", "/lib/a/m.stl", false},
        {"/lib/a/m_1.stl", "/lib/a/m.stl", false},
        {"/etc/passwd", "/lib/a/m.stl", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routes::trash::is_free_name_of(c.candidate, c.wanted, "_restored_"),
                  c.free_name_of)
            << c.candidate;
    }
}

// Every name in a path the system cannot examine counts as taken: the
// search ends with an error instead of going on for ever.
TEST(TrashDestinations, APathThatCannotBeExaminedHasNoFreeName) {
    test_support::TempFolder folder;
    // Each part of 250 bytes is allowed by itself; the twenty together pass 5000 bytes, beyond the
    // 4096 that Linux takes for a path.
    fs::path too_long = folder.path();
    for (int i = 0; i < 20; ++i) too_long /= std::string(250, 'd');
    EXPECT_THROW(free_name(too_long / "a.stl", "_restored_"), fs::filesystem_error);
}

TEST(TrashDestinations, AFolderOrADanglingLinkCountsAsTaken) {
    test_support::TempFolder folder;
    fs::create_directories(folder / "a.stl");
    // The target does not exist, so a check that follows links would call the name free.
    fs::create_symlink(folder / "gone", folder / "b.stl");
    EXPECT_EQ(free_name(folder / "a.stl", "_"), folder / "a_1.stl");
    EXPECT_EQ(free_name(folder / "b.stl", "_"), folder / "b_1.stl");
}

TEST(TrashDestinations, ResolvesInsideOnlyBelowTheFolder) {
    test_support::TempFolder folder;
    const fs::path trash = folder / "_trash";
    test_support::write_file(trash / "sub/a.stl", "x");
    test_support::write_file(folder / "outside.stl", "x");
    // By its name the link lies in the trash, but its target does not. The target exists, so the
    // refusal below is not owed to a missing file.
    fs::create_symlink(folder / "outside.stl", trash / "link.stl");
    EXPECT_TRUE(routes::trash::resolves_inside((trash / "sub/a.stl").string(), trash));
    EXPECT_FALSE(routes::trash::resolves_inside((trash / "../outside.stl").string(), trash));
    EXPECT_FALSE(routes::trash::resolves_inside((trash / "link.stl").string(), trash));
    // The folder itself is not inside itself.
    EXPECT_FALSE(routes::trash::resolves_inside(trash.string(), trash));
    EXPECT_FALSE(routes::trash::resolves_inside("/etc/passwd", trash));
}

TEST(TrashDestinations, MoveFailureReasons) {
    // A denied permission and a busy file both count as a locked source; a full disk or a move
    // across file systems falls under the general reason.
    const std::pair<int, const char*> cases[] = {
        {EACCES, "source_locked"},    {EPERM, "source_locked"},     {EBUSY, "source_locked"},
        {EEXIST, "unknown_fs_error"}, {ENOSPC, "unknown_fs_error"}, {EXDEV, "unknown_fs_error"},
    };
    for (const auto& [err, reason] : cases) {
        EXPECT_EQ(routes::trash::move_failure_reason(std::error_code(err, std::generic_category())),
                  reason)
            << err;
    }
}

}  // namespace
