/*
 * Posts JSON bodies to /api/open-folder and compares status, answer and the folder that reaches
 * the opener. SetUp lays out real directories and links, registers one of them in library_folders
 * and installs an opener that appends to a list, so most checks start no program. Two tests remove
 * that opener again and put a script named xdg-open first on PATH, which runs the real start. The
 * opener is set through a free function and not per fixture, so TearDown has to reset it after
 * each test.
 */
#include "routes/folders/open_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/test_client.h"
#include "routes/database_routes.h"
#include "routes/folders.h"
#include "support/data_dir.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::write_file;

// A library folder "Lib" beside the folders "lib", "Library" and "outside";
// the file manager is a stand-in that records what it was asked to open.
class OpenFolder : public test_support::RoutesOnDatabase {
  protected:
    OpenFolder() : RoutesOnDatabase(routes::folders::add_routes) {}

    // The tree holds neighbours that a loose comparison would confuse with "Lib": "lib" differs in
    // case alone, and "Library" begins with the same three letters. It needs a file system that
    // tells upper from lower case, or "Lib" and "lib" would be one folder.
    void SetUp() override {
        // Expected folders are compared as text with what the opener got, so the root is resolved
        // first; a link in the temp path would otherwise make equal folders look different.
        base = fs::canonical(_dir.root());
        for (const char* dir : {"Lib/sub", "lib", "Library", "outside"})
            fs::create_directories(base / dir);
        write_file(base / "Lib" / "sub" / "model.stl", "solid");
        write_file(base / "outside" / "other.stl", "solid");
        // The two links cross the border in opposite directions: "Lib/escape" lies inside by name
        // but resolves to "outside", while "outside/way-in" lies outside by name but resolves to
        // "Lib/sub". Judging by the written path would get both wrong.
        fs::create_directory_symlink(base / "outside", base / "Lib" / "escape");
        fs::create_directory_symlink(base / "Lib" / "sub", base / "outside" / "way-in");
        // The row has enabled = 0, yet the cases below expect 200 from it: a library folder that
        // is switched off still counts as registered.
        test_support::execute(
            "INSERT INTO library_folders (dirpath, name, added_at, enabled) "
            "VALUES (?, 'Lib', '', 0)",
            {(base / "Lib").string()});
        // The lambda holds this, so it must be taken out before the fixture is destroyed.
        routes::folders::set_folder_opener([this](const fs::path& folder) {
            std::lock_guard guard(_lock);
            opened.push_back(folder.string());
        });
    }
    // An empty function brings back the built-in start; the two xdg-open tests use the same call
    // for that.
    void TearDown() override { routes::folders::set_folder_opener({}); }

    std::mutex _lock;
    std::vector<std::string> opened;
    fs::path base;
};

TEST_F(OpenFolder, OpensOnlyPlacesInsideALibraryFolder) {
    struct Case {
        std::string name;
        Json body;
        int status;
        std::string answer;  // "opened" member, or the detail
        std::string folder;  // what the file manager got, "" for nothing
    };
    const std::string lib = (base / "Lib").string();
    const std::string file = lib + "/sub/model.stl";
    const std::string outside = (base / "outside").string();
    const std::string refused = "Pfad nicht in einer registrierten Bibliothek";
    // On success the answer repeats the request's own text, while the opener gets the resolved
    // folder: "<lib>/sub/" comes back with its slash, but "<lib>/sub" is opened. A filepath that
    // exists is judged by its parent and is not rescued by a good path beside it; one that is gone
    // gives way to path.
    const std::vector<Case> cases = {
        {"a file shows its folder", {{"filepath", file}}, 200, file, lib + "/sub"},
        {"a folder by path", {{"path", lib + "/sub/"}}, 200, lib + "/sub/", lib + "/sub"},
        {"the library folder itself", {{"path", lib}}, 200, lib, lib},
        {"a vanished file falls back to the path",
         {{"filepath", lib + "/gone.stl"}, {"path", lib}},
         200,
         lib,
         lib},
        {"a link inside leading out", {{"path", lib + "/escape"}}, 403, refused, ""},
        {"a link outside leading in",
         {{"path", outside + "/way-in"}},
         200,
         outside + "/way-in",
         lib + "/sub"},
        {"other letter case", {{"path", (base / "lib").string()}}, 403, refused, ""},
        {"a sibling that begins alike", {{"path", (base / "Library").string()}}, 403, refused, ""},
        {"a file outside wins over a good path",
         {{"filepath", outside + "/other.stl"}, {"path", lib}},
         403,
         refused,
         ""},
        {"the library folder as filepath is tested by its parent",
         {{"filepath", lib}},
         403,
         refused,
         ""},
        {"a path naming a file", {{"path", file}}, 404, "Pfad nicht gefunden", ""},
        {"nothing", Json::object(), 404, "Pfad nicht gefunden", ""},
    };
    for (const Case& c : cases) {
        // The cases share one fixture, so a folder left from the case before would spoil the
        // comparison.
        opened.clear();
        const http::TestResponse answer = client().post("/api/open-folder", c.body.dump());
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        const Json expected =
            c.status == 200 ? Json{{"opened", c.answer}} : Json{{"detail", c.answer}};
        EXPECT_EQ(answer.json(), expected) << c.name;
        // Checks the number of calls too: exactly one for a success, none for a refusal.
        EXPECT_EQ(opened, c.folder.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.folder})
            << c.name;
    }
}

TEST_F(OpenFolder, NoLibraryFoldersRefuseEverything) {
    // The path asked for is the one answered with 200 above, so the 403 comes from the empty table
    // alone.
    test_support::execute("DELETE FROM library_folders");
    const http::TestResponse answer =
        client().post("/api/open-folder", Json{{"path", (base / "Lib").string()}}.dump());
    EXPECT_EQ(answer.status, 403);
    EXPECT_TRUE(opened.empty());
}

// The real start: xdg-open from the search path, detached, with the folder.
TEST_F(OpenFolder, StartsXdgOpenWithTheFolder) {
    routes::folders::set_folder_opener({});
    const fs::path bin = base / "bin";
    const fs::path record = base / "opened.txt";
    // The script writes "<argument count>|<first argument>" to a .tmp name and then renames it.
    // The loop below waits for the final name to exist, and the rename makes it appear with its
    // whole content, never half written.
    test_support::write_script(
        bin / "xdg-open", "printf '%s|%s' \"$#\" \"$1\" > '" + record.string() + ".tmp' && mv '" +
                              record.string() + ".tmp' '" + record.string() + "'");
    // The script's folder comes first so that it wins over an installed xdg-open; the system
    // folders stay because the script calls mv.
    const test_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const std::string file = (base / "Lib" / "sub" / "model.stl").string();
    EXPECT_EQ(client().post("/api/open-folder", Json{{"filepath", file}}.dump()).status, 200);
    // The answer does not wait for the program; a bound against a hang only.
    for (int i = 0; i < 2000 && !fs::exists(record); ++i) {
        // 2000 rounds of 5 ms end the wait after about 10 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(test_support::read_file(record), "1|" + (base / "Lib" / "sub").string());
}

TEST_F(OpenFolder, RefusesMembersThatAreNoText) {
    // A number where text belongs is a malformed request, 422, unlike an absent member, which
    // gives 404 in the table above.
    EXPECT_EQ(client().post("/api/open-folder", R"({"path": 3})").status, 422);
}

TEST_F(OpenFolder, AnOpenerThatFindsNothingToOpenWithIsAFailure) {
    routes::folders::set_folder_opener({});
    const fs::path bin = base / "bin";
    // The script's status 4 turns up in the detail text, so the route must have seen this quick
    // end before it answered.
    test_support::write_script(bin / "xdg-open", "exit 4");
    const test_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const http::TestResponse answer =
        client().post("/api/open-folder", Json{{"path", (base / "Lib").string()}}.dump());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(),
              Json({{"detail",
                     "Konnte Ordner nicht öffnen: xdg-open: kein Programm zum Öffnen "
                     "gefunden oder keine Desktop-Sitzung (Status 4)"}}));
}

}  // namespace
