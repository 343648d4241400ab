/*
 * Sends GET /api/browse requests for a real folder tree and checks the listing or the error that
 * comes back. SetUp builds the tree and registers the routes on the fixture's router, browse()
 * sends one request through a test client, and item() builds the entry expected for one folder.
 * The answers are compared as whole objects, so an extra, missing or misplaced entry fails the
 * test.
 */
#include "routes/browse/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/test_client.h"
#include "routes/browse.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::write_file;

class BrowseListing : public testing::Test {
  protected:
    void SetUp() override {
        root = fs::canonical(_folder.path());
        // Windows and windows differ only in letter case, and just the first is a hidden name, so
        // the tree needs a case-sensitive file system.
        for (const char* dir : {"Beta", "alpha", "Gamma", ".git", "AppData", "Windows", "windows",
                                "_under", "\xC3\xA4pfel", "\xC3\x84rger", "$Extra", "locked"}) {
            fs::create_directory(root / dir);
        }
        write_file(root / "model.stl", "solid");
        fs::create_directory_symlink(root / "Beta", root / "link-to-beta");
        // The target is never created: the link exists, but what it names does not.
        fs::create_directory_symlink(root / "gone", root / "dangling");
        ::chmod((root / "locked").c_str(), 0);
        routes::browse::add_routes(_router);
    }
    // With mode 0 an ordinary user could not open the folder, which a recursive removal of the
    // tree has to do.
    void TearDown() override { ::chmod((root / "locked").c_str(), 0755); }

    // The path enters the query as written, without percent-encoding, so a test can send an escape
    // such as %00.
    http::TestResponse browse(const std::string& path) const {
        return http::TestClient(_router).get("/api/browse?path=" + path);
    }

    test_support::TempFolder _folder;
    http::Router _router;
    fs::path root;
};

Json item(const fs::path& dir, const std::string& name) {
    return Json{{"name", name},
                {"path", (dir / name).string()},
                {"type", "directory"},
                {"stl_count", nullptr}};
}

TEST_F(BrowseListing, ListsFoldersOnlyInCaseInsensitiveOrder) {
    const http::TestResponse answer = browse(root.string());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Comparing in lower case puts "_" (0x5F) before "a" (0x61); in upper case it would follow "Z"
    // (0x5A). The folder locked is listed because its mode bars only its own contents.
    Json items = Json::array();
    // "_" sorts before letters, umlauts after them; hidden system names and
    // dot-names are left out, a link to a folder is listed, files are not.
    for (const char* name : {"$Extra", "_under", "alpha", "Beta", "Gamma", "link-to-beta", "locked",
                             "windows", "\xC3\xA4pfel", "\xC3\x84rger"}) {
        items.push_back(item(root, name));
    }
    EXPECT_EQ(answer.json(), (Json{{"current", root.string()},
                                   {"parent", root.parent_path().string()},
                                   {"items", items}}));
}

TEST_F(BrowseListing, AnswersTheErrorsWithThePathAsAsked) {
    const std::string kTooLong = "Pfad zu lang: höchstens 4095 Bytes, 255 Bytes je Name";
    struct Case {
        std::string path;
        int status;
        std::string detail;
    };
    // Left unnormalized on purpose: the error must repeat Beta/../missing and not the resolved
    // path.
    const std::string missing = root.string() + "/Beta/../missing";
    const std::string file = root.string() + "/model.stl";
    // The name of 256 bytes is one over the limit for a single name, while 5000 bytes break the
    // limit for the whole path as well.
    std::vector<Case> cases = {
        {missing, 404, "Pfad nicht gefunden: " + missing},
        {root.string() + "/dangling", 404, "Pfad nicht gefunden: " + root.string() + "/dangling"},
        {file, 400, "Kein Ordner: " + file},
        // A NUL byte would cut the path to the folder before it.
        {root.string() + "/%00x", 400, "Ungültiger Wert für path: enthält ein Nullzeichen"},
        // Longer than the file system takes: 400, not a missing folder.
        {root.string() + "/" + std::string(5000, 'x'), 400, kTooLong},
        {root.string() + "/" + std::string(256, 'x') + "/a", 400, kTooLong},
    };
    // Root may read a folder whatever its mode, so the 403 case holds only for other users.
    if (::geteuid() != 0) {
        cases.push_back(
            {root.string() + "/locked/", 403, "Zugriff verweigert: " + root.string() + "/locked/"});
    }
    for (const Case& c : cases) {
        const http::TestResponse answer = browse(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.json(), (Json{{"detail", c.detail}})) << c.path;
    }
}

TEST_F(BrowseListing, ResolvesLinksAndDotsAndKnowsTheRoot) {
    Json linked = browse(root.string() + "/link-to-beta/.").json();
    EXPECT_EQ(linked["current"], (root / "Beta").string());
    // A folder without subfolders gives an empty array, not null.
    EXPECT_EQ(linked["items"], Json::array());

    Json top = browse("/").json();
    EXPECT_EQ(top["current"], "/");
    EXPECT_EQ(top["parent"], "");
    EXPECT_FALSE(top["items"].empty());
    // The last slash must be the first character: "/bin" gives 0, while a doubled "//bin" would
    // give 1.
    EXPECT_EQ(top["items"][0]["path"].get<std::string>().rfind('/'), 0u);
}

TEST_F(BrowseListing, EmptyOrAbsentPathListsTheHomeFolder) {
    const test_support::ScopedEnv home("HOME", (root / "Beta").string());
    // The file also brings Sub into being. Its STL leaves stl_count null, as no pre-scan runs
    // here.
    write_file(root / "Beta" / "Sub" / "x.stl", "solid");
    const Json expected{{"current", (root / "Beta").string()},
                        {"parent", root.string()},
                        {"items", Json::array({item(root / "Beta", "Sub")})}};
    EXPECT_EQ(browse("").json(), expected);
    EXPECT_EQ(http::TestClient(_router).get("/api/browse").json(), expected);
}

}  // namespace
