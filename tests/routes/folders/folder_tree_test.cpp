/*
 * Checks the folder tree built from the indexed files: one root for each library folder, with
 * counts that add up from the deepest folder to the top. The rows decide which folders appear and
 * the disk only sets their exists flag, so the fixture creates a few real folders and the tests
 * add rows for these and for others. Each figure must also equal the total the file listing gives
 * for the same folder, which is why the file routes are registered next to the folder routes.
 */
#include "routes/folders/folder_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "http/test_client.h"
#include "routes/database_routes.h"
#include "routes/files.h"
#include "routes/folders.h"
#include "support/data_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::FileRow;

class FolderTree : public test_support::RoutesOnDatabase {
  protected:
    FolderTree() : RoutesOnDatabase(routes::folders::add_routes) {
        routes::files::add_routes(_router);
    }

    void SetUp() override {
        lib = (_dir.root() / "Lib").string();
        // Only Lib, A and B are real; the other folders in these tests exist as rows alone and
        // must report exists as false.
        fs::create_directories(lib + "/A/B");
    }

    // n files in the directory, of which the first `unseen` are new.
    void files(const std::string& directory, int n, int unseen = 0,
               const std::string& library_folder = "") {
        // An empty library_folder stands for lib, so a directory outside lib is still recorded as
        // belonging to it unless a library is named.
        for (int i = 0; i < n; ++i) {
            FileRow row(directory);
            row.library(library_folder.empty() ? lib : library_folder);
            if (i < unseen) row.unseen();
            row.insert();
        }
    }

    Json tree() const { return client().get("/api/folders/tree").json(); }

    std::string lib;
};

// Builds the expected JSON of a folder below a root. Roots are written out by hand because they
// alone carry direct_count. The members must stay in this order, as ordered_json compares it.
Json node(const std::string& path, const std::string& name, int count, int new_count, bool exists,
          Json children = Json::array()) {
    return Json{{"path", path},           {"name", name},         {"count", count},
                {"new_count", new_count}, {"children", children}, {"exists", exists}};
}

TEST_F(FolderTree, NoVisibleRowsGiveNoRoots) {
    EXPECT_EQ(tree(), Json::array());
    // A library whose only file is hidden gets no root, not one with a count of 0.
    FileRow(lib).library(lib).hidden().insert();
    EXPECT_EQ(tree(), Json::array());
}

TEST_F(FolderTree, EachFolderCountsItsOwnModelsAndThoseBelowIt) {
    files(lib, 2);
    files(lib + "/A", 5, 2);
    files(lib + "/A/B", 3);
    // X has no files of its own but needs a node to hold Y, and takes its count of 4 from there.
    files(lib + "/X/Y", 4);
    files(lib + "/Cad", 1);
    files(lib + "/cad", 1);
    // Hangs directly under the root by its last component, as lib/Parts.
    files("/elsewhere/Parts", 1);  // outside its library folder
    files("/other/root", 1, 0, "/other");

    // The root's 17 is 2 of its own + 8 in A and B + 4 in X/Y + 1 each in Cad, cad and Parts. The
    // 8 of A is 5 + 3, and its 2 new files count for the root too.
    const Json expected = Json::array({
        Json{{"path", lib},
             {"name", "Lib"},
             {"count", 17},
             {"new_count", 2},
             {"direct_count", 2},
             {"children", Json::array({
                              // Children come in the order the walk first reaches them.
                              node(lib + "/Parts", "Parts", 1, 0, false),
                              node(lib + "/A", "A", 8, 2, true,
                                   Json::array({node(lib + "/A/B", "B", 3, 0, true)})),
                              node(lib + "/Cad", "Cad", 1, 0, false),
                              node(lib + "/X", "X", 4, 0, false,
                                   Json::array({node(lib + "/X/Y", "Y", 4, 0, false)})),
                              node(lib + "/cad", "cad", 1, 0, false),
                          })},
             {"exists", true}},
        Json{{"path", "/other"},
             {"name", "other"},
             {"count", 1},
             {"new_count", 0},
             {"direct_count", 0},
             {"children", Json::array({node("/other/root", "root", 1, 0, false)})},
             {"exists", false}},
    });
    EXPECT_EQ(tree(), expected);
}

// The figure of every folder is the total of the library's listing of it.
TEST_F(FolderTree, EveryFigureIsTheTotalOfTheFoldersListing) {
    files(lib, 2, 1);
    files(lib + "/A", 5, 2);
    files(lib + "/A/B", 3, 3);
    files(lib + "/A/B/C", 1);
    files(lib + "/X/Y", 4);
    // A gcode file must count neither as a model nor as new, so A/B stays at 3 + 1 = 4 with 3 new.
    // G holds nothing else and still gets a node, with 0.
    FileRow(lib + "/A/B").library(lib).type("gcode").unseen().insert();  // listed only on request
    FileRow(lib + "/G").library(lib).type("gcode").insert();

    struct Case {
        std::string path;
        int count;
        int new_count;
    };
    std::map<std::string, std::pair<int, int>> figures;
    // A lambda cannot name itself, so it is passed in as self to walk the children.
    const auto collect = [&](const auto& self, const Json& node) -> void {
        figures[node["path"]] = {node["count"], node["new_count"]};
        for (const Json& child : node["children"]) self(self, child);
    };
    for (const Json& root : tree()) collect(collect, root);
    for (const Case& c : {Case{lib, 15, 6}, Case{lib + "/A", 9, 5}, Case{lib + "/A/B", 4, 3},
                          Case{lib + "/A/B/C", 1, 0}, Case{lib + "/X", 4, 0},
                          Case{lib + "/X/Y", 4, 0}, Case{lib + "/G", 0, 0}}) {
        SCOPED_TRACE(c.path);
        // Checked before the lookup below, because operator[] would insert a missing folder as 0
        // and 0, which is just what G expects.
        ASSERT_TRUE(figures.contains(c.path));
        EXPECT_EQ(figures[c.path], std::make_pair(c.count, c.new_count));
        const Json listed =
            client().get("/api/files/page?include_total=1&limit=500&directory=" + c.path).json();
        // No limit is needed here: the total counts all matches, not those on the page.
        const Json listed_new =
            client().get("/api/files/page?include_total=1&new=1&directory=" + c.path).json();
        EXPECT_EQ(listed["total"], c.count);
        EXPECT_EQ(listed_new["total"], c.new_count);
    }
}

TEST_F(FolderTree, ComponentsCompareCaseSensitively) {
    // Another letter case is another folder: not below the library folder.
    files(_dir.root().string() + "/lib/Sub", 1);
    // The trailing slash must not produce a child with an empty name; both files count as direct.
    files(lib + "/", 2);  // names the library folder itself
    const Json roots = tree();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["direct_count"], 2);
    // The file from lib/Sub appears here under Lib by its last component, like any other directory
    // outside its library folder.
    EXPECT_EQ(roots[0]["children"], Json::array({node(lib + "/Sub", "Sub", 1, 0, false)}));
}

TEST_F(FolderTree, TheRootFolderIsNamedByItsWholePath) {
    files("/", 1, 0, "/");
    files("/srv", 1, 0, "/");
    const Json roots = tree();
    ASSERT_EQ(roots.size(), 1u);
    // The path / has no last component to serve as a name, and its child must come out as /srv,
    // without a doubled slash.
    EXPECT_EQ(roots[0]["name"], "/");
    EXPECT_EQ(roots[0]["direct_count"], 1);
    EXPECT_EQ(roots[0]["children"][0]["path"], "/srv");
}

}  // namespace
