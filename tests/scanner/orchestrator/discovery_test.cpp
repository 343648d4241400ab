/*
 * Runs the library walk on real folders and checks which files become candidates, in what order,
 * and what the walk leaves in the database and the shared scan state. The fixture gives a
 * temporary library and a database. Most tests go through discover(), which commits afterwards;
 * those about committing call discover_files themselves, because that extra commit would hide the
 * result. The rest check the type a placeholder row gets from its name, and the later sorting of
 * candidates by name, date or size.
 */
#include "scanner/orchestrator/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include "scanner/config.h"
#include "scanner/orchestrator/scan_fixture.h"
#include "scanner/orchestrator/scan_state.h"

namespace {

using namespace scanner::orchestrator;
using scan_test::write_bytes;
using scan_test::write_stl;
using testing::ElementsAre;
namespace fs = std::filesystem;

class DiscoveryTest : public scan_test::ScanTest {
  protected:
    // Opens its own connection for one walk and commits before closing it, so the rows can be read
    // through another connection afterwards.
    Discovery discover() {
        auto conn = db();
        Discovery found = discover_files(conn, library_text());
        conn.commit();
        return found;
    }

    // Works on the text of the paths and never asks the file system, so it also serves paths whose
    // file is gone.
    std::vector<std::string> relative(const std::vector<std::string>& paths) const {
        std::vector<std::string> out;
        for (const std::string& path : paths) {
            out.push_back(fs::path(path).lexically_relative(library()).string());
        }
        return out;
    }

    // Sets access and modification time alike, in whole seconds. The assertion sits in a helper,
    // so a failure ends the helper and the calling test runs on.
    void touch(const fs::path& path, time_t when) {
        utimbuf times{when, when};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
};

TEST_F(DiscoveryTest, SkipRulesDecideFileByFile) {
    // parts.stl is a folder with a model file's name, and it must not turn up as a candidate.
    for (const char* folder : {"sub/deep", "_old", ".cache", "parts.stl", "excluded"}) {
        fs::create_directories(library() / folder);
    }
    const std::vector<std::string> accepted = {"a.stl", "_draft.stl", "sub/deep/b.STL",
                                               "sub/c.3mf"};
    for (const std::string& name : accepted) write_stl(library() / name, 3);
    for (const char* name : {".hidden.stl", "_old/d.stl", ".cache/e.obj", "excluded/f.stl",
                             "notes.txt", "print.gcode"}) {
        write_stl(library() / name, 3);
    }
    // The link leads to a folder with two accepted files. Following it would list b.STL and c.3mf
    // a second time under link_to_sub.
    fs::create_directory_symlink(library() / "sub", library() / "link_to_sub");
    scanner::config::configure_scanner({true, false, {{(library() / "excluded").string()}}});

    Discovery found = discover();
    EXPECT_THAT(relative(found.candidates),
                testing::UnorderedElementsAre("_draft.stl", "a.stl", "sub/deep/b.STL", "sub/c.3mf"))
        << "folder links are not followed";
    EXPECT_TRUE(found.folder_listed);

    scanner::config::configure_scanner({false, false, std::nullopt});
    found = discover();
    // Seven is the four accepted files plus one each from _old, .cache and excluded, since the
    // exclusion list is gone as well. That leaves no room for .hidden.stl: the option frees
    // folders, not hidden files.
    EXPECT_EQ(found.candidates.size(), 7u) << "hidden folders count when the option is off";
}

// The files are written in a mixed order, so the expected order must come from the walk: stl, 3mf,
// obj, step, stp, then f3d. That is why sub/a.stl comes before c.3mf although it lies deeper.
TEST_F(DiscoveryTest, AllMatchesOfOnePatternComeBeforeTheNext) {
    fs::create_directories(library() / "sub");
    write_stl(library() / "sub" / "z.f3d", 3);
    write_stl(library() / "b.obj", 3);
    write_stl(library() / "sub" / "a.stl", 3);
    write_stl(library() / "m.step", 3);
    write_stl(library() / "n.stp", 3);
    write_stl(library() / "c.3mf", 3);
    write_stl(library() / "d.stl", 3);

    EXPECT_THAT(relative(discover().candidates),
                ElementsAre("d.stl", "sub/a.stl", "c.3mf", "b.obj", "m.step", "n.stp", "sub/z.f3d"))
        << "a folder's own files before its sub-folders";
}

TEST_F(DiscoveryTest, PlaceholderRowsMarkNewFilesAndLeaveIndexedOnesAlone) {
    write_stl(library() / "Model.STL", 3);
    write_bytes(library() / "Plate.gcode.3mf", 200);
    write_bytes(library() / "bracket.stp", 200);
    auto conn = db();
    // Stands for a file that an earlier scan has indexed: it has a hash and is marked as seen. The
    // placeholder insert for the same path must leave both values alone.
    conn.execute(
        "INSERT INTO stl_files (filepath, filename, directory, file_hash, seen) "
        "VALUES (?, 'bracket.stp', ?, 'abc', 1)",
        {core::sqlite::Value((library() / "bracket.stp").string()),
         core::sqlite::Value(library_text())});
    conn.commit();

    Discovery found = discover();
    // Three files were found but two rows are new. The count follows the statements run, so it
    // equals total_files below and not the number of inserted rows.
    EXPECT_EQ(found.placeholder_count, 3) << "every statement counts, inserted or not";
    const auto rows = rows_of(library_text());
    ASSERT_TRUE(rows.contains("Model.STL"));
    EXPECT_EQ(rows.at("Model.STL")["file_type"], "stl");
    EXPECT_EQ(rows.at("Model.STL")["seen"], 0);
    EXPECT_EQ(rows.at("Model.STL")["file_hash"], "");
    // A binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes for each triangle,
    // so three triangles make 84 + 150 = 234 bytes.
    EXPECT_EQ(rows.at("Model.STL")["filesize"], 84 + 150);
    EXPECT_EQ(rows.at("Model.STL")["directory"], library_text());
    EXPECT_EQ(rows.at("Plate.gcode.3mf")["file_type"], "gcode");
    EXPECT_FALSE(rows.contains("bracket.stp")) << "the indexed row is not touched";
    // rows_of gives no row for bracket.stp, which alone could also mean that it was deleted. This
    // query shows that it still exists with its old hash and mark.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files WHERE file_hash = 'abc' AND seen = 1"), 1);
    EXPECT_EQ(scan_state_copy().total_files, 3);
}

TEST_F(DiscoveryTest, PlaceholdersAreCommittedInBatchesOfTwenty) {
    // 45 files make two full batches of twenty and a rest of five, which a commit made on full
    // batches alone would leave open.
    for (int i = 0; i < 45; ++i) write_stl(library() / ("f" + std::to_string(i) + ".stl"), 1);
    auto conn = db();
    // Called directly because discover() would commit the rest itself and hide a missing final
    // commit.
    Discovery found = discover_files(conn, library_text());
    EXPECT_EQ(found.candidates.size(), 45u);
    EXPECT_FALSE(conn.in_transaction()) << "the last five were committed after the walk";
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 45);
}

TEST_F(DiscoveryTest, AFolderThatCannotBeListedIsReported) {
    Discovery empty = discover();
    EXPECT_TRUE(empty.folder_listed);

    fs::remove_all(library());
    // A plain file now stands where the folder was, so the path exists but cannot be listed. The
    // result must differ from that of an empty folder, which also has no candidates.
    write_bytes(library(), 10);
    Discovery file = discover();
    EXPECT_FALSE(file.folder_listed);
    EXPECT_TRUE(file.candidates.empty());
}

TEST_F(DiscoveryTest, CancelledDiscoveryStopsWithoutCommittingItsBatch) {
    write_stl(library() / "a.stl", 1);
    mark_cancelled(library_text());
    auto conn = db();
    Discovery found = discover_files(conn, library_text());
    // Closing without a commit rolls an open transaction back, so a count of zero shows that the
    // walk committed nothing itself. The helper discover() would have committed whatever was
    // pending.
    conn.close();
    EXPECT_TRUE(found.cancelled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stl_files"), 0);
    // The marks are kept outside the connection and the fixture's database, so they are cleared
    // here before another test can meet them.
    reset_cancel_marks();
}

// Folders nested below the library, made relative to each other: their full
// paths may pass PATH_MAX, which no call by path takes. Objects with the
// same first names share those folders. Removed again level by level.
class DeepFolders {
  public:
    // Goes down one name at a time and closes each parent once its child is open, so one
    // descriptor is left at the end. EEXIST is accepted because a second object may walk the same
    // folders. The list of names must not be empty.
    DeepFolders(const fs::path& root, const std::vector<std::string>& names) : root_(root) {
        int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (const std::string& name : names) {
            EXPECT_TRUE(::mkdirat(fd, name.c_str(), 0700) == 0 || errno == EEXIST);
            const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            path_ /= name;
        }
        fd_ = fd;
        first_ = names.front();
    }
    ~DeepFolders() {
        ::close(fd_);
        // Removes the whole tree below the first name, including what another object added there.
        // Of two objects sharing folders, the one destroyed first takes everything; the other then
        // finds nothing to open, and its failing calls are ignored.
        remove_below(::open(root_.c_str(), O_DIRECTORY | O_CLOEXEC), first_);
    }

    // Writes a file in the deepest folder.
    void write(const std::string& file_name, const std::string& bytes) const {
        // The name is resolved from the open folder, so the length limit applies to the file name
        // alone and not to the full path.
        const int fd = ::openat(fd_, file_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // The deepest folder's path below the root.
    const fs::path& path() const { return path_; }

  private:
    // Empties the folder depth first and then removes it, because AT_REMOVEDIR works on empty
    // folders only. It owns the parent descriptor and closes it at the end, so callers hand over a
    // fresh one or a duplicate.
    static void remove_below(int parent, const std::string& folder) {
        const int fd = ::openat(parent, folder.c_str(), O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            // closedir also closes the descriptor given to fdopendir. The duplicate keeps fd
            // usable for the unlinkat calls and for its own close.
            DIR* listing = ::fdopendir(::dup(fd));
            while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
                const std::string child = entry->d_name;
                if (child == "." || child == "..") continue;
                if (entry->d_type == DT_DIR) {
                    remove_below(::dup(fd), child);
                } else {
                    ::unlinkat(fd, child.c_str(), 0);
                }
            }
            if (listing) ::closedir(listing);
            ::close(fd);
        }
        ::unlinkat(parent, folder.c_str(), AT_REMOVEDIR);
        ::close(parent);
    }

    fs::path root_;
    fs::path path_;
    std::string first_;
    int fd_ = -1;
};

TEST_F(DiscoveryTest, PathsTooLongForTheSystemAreErrorsWithALogLine) {
    // Folder names that bring the deepest folder's path within 250 bytes of
    // PATH_MAX: a file name of 250 bytes passes it there, and so does one
    // more folder level, with a model file inside that no listing can reach.
    const std::size_t library_bytes = library().native().size();
    std::vector<std::string> names;
    std::size_t depth = library_bytes;
    // The first name takes up the remainder, so depth ends at 3981 whatever the library's length
    // is. With 40 bytes: 3840 % 251 = 75, so the name has 175 and depth becomes 216; fifteen more
    // levels of 251 give 3981. The 100 added keeps the name from being empty.
    names.push_back(std::string((3880 - depth) % 251 + 100, 'e'));
    depth += names.back().size() + 1;
    while (depth < 3880) {
        names.push_back(std::string(250, 'd'));
        depth += 251;
    }
    // With its slash the name adds 251 bytes: 3981 + 251 = 4232, above the limit of 4095.
    // reachable.stl adds 14 and stays below it with 3995.
    const std::string long_name = std::string(250 - 4, 'f') + ".stl";
    DeepFolders deep(library(), names);
    deep.write(long_name, std::string(200, 's'));
    deep.write("reachable.stl", std::string(200, 'r'));
    // One level more, again 251 bytes with its slash, so the folder's own path is too long as
    // well. Both log lines therefore name the same length.
    names.push_back(std::string(250, 'g'));
    DeepFolders deeper(library(), names);
    deeper.write("hidden_by_its_folder.stl", std::string(200, 'h'));
    write_stl(library() / "a.stl", 3);
    // The scan state is shared, so the counter starts from zero here and the check below can
    // expect an exact number.
    with_scan_state([](ScanState& state) { state.errors = 0; });

    Discovery found = discover();
    EXPECT_THAT(relative(found.candidates),
                testing::UnorderedElementsAre("a.stl", (deep.path() / "reachable.stl").string()));
    // One error for the file with the long name and one for the folder. The model file inside that
    // folder adds none, because the walk never gets to see it.
    EXPECT_EQ(with_scan_state([](const ScanState& state) { return state.errors; }), 2);
    EXPECT_EQ(
        lines_containing("  │ ⚠ Discovery error: " + long_name + ": path longer than 4095 bytes (" +
                         std::to_string(depth + 251) + ")"),
        1u);
    EXPECT_EQ(
        lines_containing("  │ ⚠ Discovery error: " + names.back() +
                         ": path longer than 4095 bytes (" + std::to_string(depth + 251) + ")"),
        1u);
}

TEST(PlaceholderTypeTest, ComesFromTheNameInAnyCase) {
    // The double ending .gcode.3mf must be tried before .3mf, or a sliced plate would be taken for
    // a model. stp and step stay separate types, and an ending not known here, such as .ply, falls
    // back to stl.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Model.STL", "stl"},   {"Plate.gcode.3mf", "gcode"}, {"x.3MF", "3mf"},
        {"bracket.stp", "stp"}, {"a.step", "step"},           {"b.obj", "obj"},
        {"c.F3D", "f3d"},       {"weird.ply", "stl"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(placeholder_file_type(name), type) << name;
}

struct OrderCase {
    const char* sort;
    const char* order;
    std::vector<std::string> expected;
    // The text order_candidates returns. It names the order really used, which may differ from the
    // one asked for.
    const char* line;
};

TEST_F(DiscoveryTest, CandidatesAreOrderedByNameDateOrSizeKeepingTiesInDiscoveryOrder) {
    // The values are chosen to tie: both cube.stl files share name and size, and x/cube.stl and
    // A.stl share a date. The list below stands for the discovery order, with x/cube.stl ahead of
    // both partners.
    fs::create_directories(library() / "x");
    // name, bytes, modification time
    const std::vector<std::tuple<std::string, int, time_t>> files = {{"b.stl", 300, 3000},
                                                                     {"x/cube.stl", 100, 1000},
                                                                     {"Äpfel.stl", 200, 2000},
                                                                     {"cube.stl", 100, 4000},
                                                                     {"A.stl", 500, 1000}};
    std::vector<std::string> candidates;
    for (const auto& [name, size, when] : files) {
        write_bytes(library() / name, static_cast<std::size_t>(size));
        touch(library() / name, when);
        candidates.push_back((library() / name).string());
    }
    // Ties keep the discovery order in both directions, so a descending list is not the ascending
    // one reversed: by date, x/cube.stl stays before A.stl each time. Names compare without their
    // folder, and Äpfel.stl comes after the ASCII names. The settings are case-sensitive: "Date"
    // falls back to name, and "DESC" sorts ascending.
    const std::vector<OrderCase> cases = {
        {"name",
         "asc",
         {"A.stl", "b.stl", "x/cube.stl", "cube.stl", "Äpfel.stl"},
         "  │ Sorted by name (A→Z)"},
        {"name",
         "desc",
         {"Äpfel.stl", "x/cube.stl", "cube.stl", "b.stl", "A.stl"},
         "  │ Sorted by name (Z→A)"},
        {"Date",
         "asc",
         {"A.stl", "b.stl", "x/cube.stl", "cube.stl", "Äpfel.stl"},
         "  │ Sorted by name (A→Z)"},
        {"date",
         "asc",
         {"x/cube.stl", "A.stl", "Äpfel.stl", "b.stl", "cube.stl"},
         "  │ Sorted by date (oldest first)"},
        {"date",
         "desc",
         {"cube.stl", "b.stl", "Äpfel.stl", "x/cube.stl", "A.stl"},
         "  │ Sorted by date (newest first)"},
        {"size",
         "DESC",
         {"x/cube.stl", "cube.stl", "Äpfel.stl", "b.stl", "A.stl"},
         "  │ Sorted by size (smallest first)"},
        {"size",
         "desc",
         {"A.stl", "b.stl", "Äpfel.stl", "x/cube.stl", "cube.stl"},
         "  │ Sorted by size (largest first)"},
    };
    for (const OrderCase& c : cases) {
        // Sorting happens in place, so each case starts again from the discovery order; otherwise
        // ties would depend on the case before.
        std::vector<std::string> ordered = candidates;
        EXPECT_EQ(order_candidates(ordered, c.sort, c.order), c.line) << c.sort << " " << c.order;
        EXPECT_EQ(relative(ordered), c.expected) << c.sort << " " << c.order;
    }

    std::vector<std::string> with_gone = candidates;
    with_gone.push_back((library() / "gone.stl").string());
    // The size of a missing file cannot be read, so the sort is given up as a whole: the list
    // stays as it was and the returned line is empty.
    EXPECT_EQ(order_candidates(with_gone, "size", "asc"), "");
    EXPECT_EQ(with_gone.back(), (library() / "gone.stl").string()) << "discovery order stays";
}

}  // namespace
