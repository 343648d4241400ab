/*
 * Lists folders through /api/gcode/browse and checks what is shown, in which order, and how
 * unusable paths are refused. Each test builds its own small tree under the fixture's temp root
 * and names it in the query through browse_target. Without a path the route answers with a
 * starting list of default folders, which the tests find under "home" in that same root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "routes/gcode_watch/gcode_watch_fixture.h"
#include "support/temp_folder.h"

namespace gcode_watch_test {
namespace {

using test_support::write_file;
using GcodeBrowse = GcodeWatchRoutes;

// Escapes slashes and nothing else: "/tmp/a" becomes "%2Ftmp%2Fa". A path with a space, "&", "%"
// or "+" would need real query encoding, so the names used here avoid them.
std::string browse_target(const fs::path& path) {
    std::string target = "/api/gcode/browse?path=";
    for (char c : path.string()) {
        target += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return target;
}

// The answer must leave out the dot names, "e.txt" and "d.3mf"; a 3MF counts as G-code just when
// its name ends in ".gcode.3mf". Size 5 is the length of "12345".
TEST_F(GcodeBrowse, FoldersFirstThenGcodeFilesWithoutRegardToCase) {
    const fs::path folder = _dir.root() / "sliced";
    for (const char* name :
         {"A.gcode", "b.GCODE", "c.gcode.3mf", "d.3mf", "e.txt", ".hidden.gcode"}) {
        write_file(folder / name, "12345");
    }
    // In byte order "Zeta" would come before "alpha", so the expected list shows that case is
    // ignored in sorting.
    for (const char* name : {"Zeta", "alpha", ".dot"}) fs::create_directories(folder / name);
    // The dangling link has a fitting name but no file behind it, and it must not appear in the
    // list or make the listing fail.
    fs::create_symlink(folder / "missing.gcode", folder / "broken.gcode");
    const Json answer = client().get(browse_target(folder)).json();
    const std::string f = folder.string();
    EXPECT_EQ(
        answer.dump(),
        Json({{"current", f},
              {"parent", _dir.root().string()},
              {"items",
               {{{"name", "alpha"}, {"path", f + "/alpha"}, {"type", "directory"}},
                {{"name", "Zeta"}, {"path", f + "/Zeta"}, {"type", "directory"}},
                {{"name", "A.gcode"}, {"path", f + "/A.gcode"}, {"type", "file"}, {"size", 5}},
                {{"name", "b.GCODE"}, {"path", f + "/b.GCODE"}, {"type", "file"}, {"size", 5}},
                {{"name", "c.gcode.3mf"},
                 {"path", f + "/c.gcode.3mf"},
                 {"type", "file"},
                 {"size", 5}}}}})
            .dump());
}

TEST_F(GcodeBrowse, PathsNormalisedRootAndRefusals) {
    const fs::path folder = _dir.root() / "sliced";
    fs::create_directories(folder / "inner");
    write_file(folder / "x.gcode", "1");
    EXPECT_EQ(client().get(browse_target(folder / "inner" / "..")).json()["current"],
              folder.string());
    // The root has no parent, which the answer shows as an empty text instead of "/" again.
    const Json root = client().get("/api/gcode/browse?path=%2F").json();
    EXPECT_EQ(root["current"], "/");
    EXPECT_EQ(root["parent"], "");
    EXPECT_FALSE(root["items"].empty());
    // rfind with position 0 tests the beginning only: joining "/" and "bin" must give "/bin", not
    // "//bin".
    EXPECT_EQ(root["items"][0]["path"].get<std::string>().rfind("//", 0), std::string::npos);
    struct Case {
        fs::path path;
        int status;
        const char* detail;
    };
    // A file is refused as no folder, 400, but a path that goes on below a file counts as not
    // found, 404, like any missing path.
    const Case cases[] = {
        {folder / "x.gcode", 400, "Kein Ordner"},
        {folder / "nothing", 404, "Pfad nicht gefunden"},
        {folder / "x.gcode" / "below", 404, "Pfad nicht gefunden"},
    };
    for (const Case& c : cases) {
        const auto answer = client().get(browse_target(c.path));
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.json()["detail"], c.detail) << c.path;
    }
}

TEST_F(GcodeBrowse, StartingListOfTheExistingDefaultFolders) {
    // Asked before "home" is created: default folders that do not exist are left out, not reported
    // as errors.
    EXPECT_EQ(client().get("/api/gcode/browse").body, R"({"current":"","parent":"","items":[]})");
    const fs::path home = _dir.root() / "home";
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "Documents");
    // Downloads stands before Documents, so this list keeps a fixed order and is not sorted by
    // name like a folder's content. An empty path is treated like a missing one.
    const Json expected{
        {"current", ""},
        {"parent", ""},
        {"items",
         {{{"name", "Downloads"}, {"path", (home / "Downloads").string()}, {"type", "directory"}},
          {{"name", "Documents"},
           {"path", (home / "Documents").string()},
           {"type", "directory"}}}}};
    EXPECT_EQ(client().get("/api/gcode/browse?path=").body, expected.dump());
}

TEST_F(GcodeBrowse, AFolderThatMayNotBeReadIsRefused) {
    // Permission bits do not stop the superuser, so the request would succeed and the test would
    // fail for no good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
    const fs::path locked = _dir.root() / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    const auto answer = client().get(browse_target(locked));
    // Given back before the checks, so that the temp root can be removed whatever they find.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json()["detail"], "Zugriff verweigert");
}

}  // namespace
}  // namespace gcode_watch_test
