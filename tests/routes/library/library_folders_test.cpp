/*
 * Covers adding, listing, reordering and removing library folders over HTTP, and the list of
 * folders being cleaned. Folder data lives in both the configuration and the library_folders
 * table, so tests compare the two. Additions and removals also send events to a channel and leave
 * work to the background, so the tests let that work finish before they read the table. The
 * fixture captures standard error for the whole test, and console() hands out the text in
 * portions.
 */
#include "routes/library/library_folders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "http/test_client.h"
#include "routes/database_routes.h"
#include "routes/library.h"
#include "routes/library/background.h"
#include "support/data_dir.h"
#include "support/recording_channel.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::FileRow;
using test_support::query_value;

class LibraryFolders : public test_support::RoutesOnDatabase {
  protected:
    LibraryFolders() : RoutesOnDatabase(routes::library::add_routes) {}

    void SetUp() override {
        // Resolves symbolic links in the root, so the expected texts hold the resolved form of the
        // paths.
        base = fs::canonical(_dir.root());
        for (const char* dir : {"Models A", "B", "C"}) fs::create_directories(base / dir);
        // GoogleTest allows one capture of standard error at a time. Tests on this fixture
        // therefore read through console() and must not start a capture of their own.
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Background work has to end before the capture closes and before the fixture, with its
        // data directory, is destroyed.
        routes::library::wait_for_background_work();
        testing::internal::GetCapturedStderr();
    }

    // The console lines so far (standard error); the capture goes on.
    std::string console() {
        // Waiting first puts late lines into this portion. Without it they would turn up in the
        // next call, which returns only what was written since this one.
        routes::library::wait_for_background_work();
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }

    http::TestResponse add(const Json& body) const {
        return client().post("/api/library/folders/add", body.dump());
    }
    http::TestResponse remove(const Json& body) const {
        return client().request(
            http::TestRequest("DELETE", "/api/library/folders").json(body.dump()));
    }
    Json config() const {
        core::config::reload_config();
        return core::config::load_config();
    }
    std::string folder(const char* name) const { return (base / name).string(); }

    fs::path base;
};

TEST_F(LibraryFolders, AddsAFolderAndAsksForItsScan) {
    test_support::RecordingChannel channel;
    const std::string a = folder("Models A");
    // The blanks around the path and the trailing slash are dropped before it is stored, and the
    // name falls back to the last part of the path.
    const http::TestResponse answer = add({{"path", "  " + a + "/  "}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json entry = answer.json();
    // rfind with position 0 tests for a prefix. The text is compared only up to added_at, whose
    // value changes from run to run.
    EXPECT_EQ(answer.body.rfind(
                  R"({"path":")" + a + R"(","name":"Models A","enabled":true,"added_at":")", 0),
              0u)
        << answer.body;
    // The fraction of a second may be absent; if present it has six digits.
    EXPECT_TRUE(std::regex_match(entry["added_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
        << entry["added_at"];
    EXPECT_EQ(console(), "  + Library folder added: " + a + "\n");
    // The stored entry has to equal the answered one, including its time.
    EXPECT_EQ(config()["library_folders"], Json::array({entry}));
    EXPECT_EQ(config()["setup_complete"], true);
    EXPECT_EQ(query_value("SELECT position FROM library_folders WHERE dirpath = ?", {a}), 0);

    // Three other spellings of the stored folder. They have to be resolved before the comparison,
    // or the same folder would be listed twice. The refusals send no event either, as the channel
    // check at the end shows.
    for (const std::string& again : {a + "/", a + "/.", base.string() + "/B/../Models A"}) {
        const http::TestResponse refused = add({{"path", again}});
        EXPECT_EQ(refused.status, 409) << again;
        EXPECT_EQ(refused.json(), (Json{{"detail", "Ordner ist bereits in der Bibliothek"}}));
    }

    // Unlike the path, a given name keeps its blanks. An empty one counts as not given, so C gets
    // its folder name.
    const Json named = add({{"path", folder("B")}, {"name", "  Mein Name  "}}).json();
    EXPECT_EQ(named["name"], "  Mein Name  ");
    // Called for its wait: this addition has to send its events before the next one begins, so
    // that their order is fixed.
    console();
    EXPECT_EQ(add({{"path", folder("C")}, {"name", ""}}).json()["name"], "C");
    console();
    // Positions count up from 0 in the order of addition, so the third folder gets 2.
    EXPECT_EQ(query_value("SELECT position FROM library_folders WHERE dirpath = ?", {folder("C")}),
              2);
    // The watcher is told to read the new folder list before each scan starts.
    const std::string changed = Json{{"evt", "config_changed"}}.dump();
    EXPECT_EQ(channel.lines(), (std::vector<std::string>{
                                   changed,
                                   Json{{"evt", "scan_request"}, {"folder", a}}.dump(),
                                   changed,
                                   Json{{"evt", "scan_request"}, {"folder", folder("B")}}.dump(),
                                   changed,
                                   Json{{"evt", "scan_request"}, {"folder", folder("C")}}.dump(),
                               }));
}

TEST_F(LibraryFolders, RefusesPathsThatAreNoFolder) {
    test_support::write_file(base / "file.stl", "solid");
    struct Case {
        Json body;
        int status;
        std::string detail;
    };
    // A path of blanks counts as missing, and a relative one is resolved against the working
    // directory before it goes into the message. The explicit length 2 in the last case keeps the
    // NUL, at which a plain C string would end.
    const std::vector<Case> cases = {
        {Json::object(), 400, "Pfad ist erforderlich"},
        {{{"path", " \t "}}, 400, "Pfad ist erforderlich"},
        {{{"path", "nope"}},
         400,
         "Ordner nicht gefunden: " + (fs::current_path() / "nope").string()},
        {{{"path", folder("file.stl")}}, 400, "Kein Ordner: " + folder("file.stl")},
        // A NUL byte would cut the path to the existing folder before it.
        {{{"path", folder("B") + std::string("\0x", 2)}},
         400,
         "Ungültiger Wert für path: enthält ein Nullzeichen"},
    };
    for (const Case& c : cases) {
        const http::TestResponse answer = add(c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.json(), (Json{{"detail", c.detail}})) << c.body;
    }
    // A value of the wrong type gets 422, in contrast to the 400 for texts that name no usable
    // folder.
    EXPECT_EQ(add({{"path", 3}}).status, 422);
    // No refusal may leave a trace: no configuration file is created and nothing is printed.
    EXPECT_FALSE(fs::exists(core::config::CONFIG_PATH()));
    EXPECT_EQ(console(), "");
}

TEST_F(LibraryFolders, ListsWithLiveFiguresInPositionOrder) {
    const std::string a = folder("Models A");
    // Mixes the shapes an entry can have: a full object, a short one, a bare string and a path
    // without a table row. The stored position "stored" must give way to the number from the
    // table.
    _dir.write_config(
        Json{{"library_folders", Json::array({Json{{"path", a},
                                                   {"name", "A"},
                                                   {"enabled", true},
                                                   {"added_at", "t"},
                                                   {"position", "stored"}},
                                              Json{{"path", folder("B")}, {"name", "B"}}, "/plain",
                                              Json{{"path", "/vanished"}}})}}
            .dump());
    // B and /plain share position 0, so their order in the configuration decides between them.
    // /vanished has no row here, is listed with 9999 and comes last.
    execute(
        "INSERT INTO library_folders (dirpath, name, added_at, position, last_scan) VALUES "
        "(?, 'A', 't', 1, '2024-05-01 10:00:00'), (?, 'B', 't', 0, NULL), "
        "('/plain', 'p', 't', 0, NULL)",
        {a, folder("B")});
    // The figures go by the library a row belongs to, so the row in sub counts for A too. The
    // hidden row does not, which leaves 2 files and 10 + 20 = 30 bytes.
    FileRow(a).library(a).size(10).insert();
    FileRow(a + "/sub").library(a).size(20).insert();
    FileRow(a).library(a).size(100).hidden().insert();

    // ordered_json compares the order of keys as well. For A the position stands where the stored
    // entry had it; for the others it is appended at the end.
    const Json expected = Json::parse(R"([
        {"path": ")" + folder("B") + R"(", "name": "B", "file_count": 0, "total_size": 0,
         "last_scan": null, "exists": true, "position": 0},
        {"path": "/plain", "file_count": 0, "total_size": 0, "last_scan": null, "exists": false,
         "position": 0},
        {"path": ")" + a + R"(", "name": "A", "enabled": true, "added_at": "t", "position": 1,
         "file_count": 2, "total_size": 30, "last_scan": "2024-05-01 10:00:00", "exists": true},
        {"path": "/vanished", "file_count": 0, "total_size": 0, "last_scan": null,
         "exists": false, "position": 9999}])");
    EXPECT_EQ(client().get("/api/library/folders").json(), expected);
}

TEST_F(LibraryFolders, ReordersTheTableAndTheConfiguration) {
    for (const char* name : {"Models A", "B", "C"}) {
        ASSERT_EQ(add({{"path", folder(name)}}).status, 200);
        // Lets the addition settle, so that the folders start out with the positions 0, 1 and 2.
        routes::library::wait_for_background_work();
    }
    const std::string a = folder("Models A"), b = folder("B"), c = folder("C");

    // A position is the index in the sent list, and an unknown path uses up its number: c gets 0,
    // /not/configured would be 1, a gets 2, and the second c is ignored. In the configuration,
    // folders that are not mentioned follow the mentioned ones, hence c, a, b.
    const http::TestResponse answer = client().put(
        "/api/library/folders/reorder", Json{{"order", {c, "/not/configured", a, c}}}.dump());
    EXPECT_EQ(answer.body, R"({"ok":true})");
    std::vector<std::string> order;
    const Json stored = config();
    for (const Json& entry : stored["library_folders"]) order.push_back(entry["path"]);
    EXPECT_EQ(order, (std::vector<std::string>{c, a, b}));
    // The first mention counts; B keeps its old position.
    for (const auto& [path, position] : {std::pair{c, 0}, std::pair{a, 2}, std::pair{b, 1}}) {
        EXPECT_EQ(query_value("SELECT position FROM library_folders WHERE dirpath = ?", {path}),
                  position)
            << path;
    }
    for (const char* body : {R"({"order": []})", "{}"}) {
        const http::TestResponse refused = client().put("/api/library/folders/reorder", body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, R"({"detail":"order array is required"})");
    }
}

TEST_F(LibraryFolders, RemovesAFolderAndCleansItUp) {
    // Has to exist before the first request, because the check at the end expects the events from
    // the additions on.
    test_support::RecordingChannel channel;
    const std::string a = folder("Models A"), b = folder("B");
    add({{"path", a}});
    routes::library::wait_for_background_work();
    add({{"path", b}});
    routes::library::wait_for_background_work();
    FileRow(a).library(a).insert();
    FileRow(b).library(b).insert();
    // The pin below A has to go with its library, while the pin on B stays.
    execute("INSERT INTO folder_pins (path) VALUES (?), (?)", {a + "/sub", b});
    console();

    const http::TestResponse answer = remove({{"path", a}});
    EXPECT_EQ(answer.body, Json({{"status", "removed"}, {"path", a}}).dump());
    const std::string lines = console();
    EXPECT_NE(lines.find("  - Library folder removed: " + a + "\n"), std::string::npos) << lines;
    // console() has waited for the cleanup, so the folder must no longer be listed as being
    // cleaned.
    EXPECT_EQ(client().get("/api/library/cleaning").body, "[]");
    EXPECT_EQ(config()["library_folders"].size(), 1u);
    // Stays true while a folder is left and turns false below, once the last one is removed.
    EXPECT_EQ(config()["setup_complete"], true);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files"), 1);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM library_folders WHERE dirpath = ?", {a}), 0);
    EXPECT_EQ(query_value("SELECT group_concat(path) FROM folder_pins"), b);

    remove({{"path", b}});
    EXPECT_EQ(config()["library_folders"], Json::array());
    EXPECT_EQ(config()["setup_complete"], false);
    // Removing a folder that is not configured is no error, and it still sends both events, as the
    // last pair in the list below shows.
    EXPECT_EQ(remove({{"path", "/not/configured"}}).json()["status"], "removed");
    EXPECT_EQ(remove(Json::object()).body, R"({"detail":"Pfad ist erforderlich"})");
    routes::library::wait_for_background_work();
    const std::string changed = Json{{"evt", "config_changed"}}.dump();
    EXPECT_EQ(channel.lines(),
              (std::vector<std::string>{
                  changed,
                  Json{{"evt", "scan_request"}, {"folder", a}}.dump(),
                  changed,
                  Json{{"evt", "scan_request"}, {"folder", b}}.dump(),
                  changed,
                  Json{{"evt", "cancel_scan"}, {"folder", a}}.dump(),
                  changed,
                  Json{{"evt", "cancel_scan"}, {"folder", b}}.dump(),
                  changed,
                  Json{{"evt", "cancel_scan"}, {"folder", "/not/configured"}}.dump(),
              }));
}

TEST_F(LibraryFolders, TwoAddsAtOnceBothStay) {
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back(folder(("many" + std::to_string(i)).c_str()));
        fs::create_directories(names.back());
    }
    // Eight threads change the same configuration at once. If two of them read the old list before
    // either wrote it back, one entry would be lost and the count would fall below eight.
    std::vector<std::thread> threads;
    for (const std::string& name : names) {
        // The lambda holds a reference into names, which stays valid because the vector is not
        // changed again before the threads are joined.
        threads.emplace_back([&name] { routes::library::api_add_library_folder(name, nullptr); });
    }
    for (std::thread& thread : threads) thread.join();
    routes::library::wait_for_background_work();
    EXPECT_EQ(config()["library_folders"].size(), names.size());
    // Also rules out that two additions work out the same next position.
    EXPECT_EQ(query_value("SELECT COUNT(DISTINCT position) FROM library_folders"), 8);
}

TEST_F(LibraryFolders, OverlappingCleanUpsOfOnePathKeepItListed) {
    // Cleanups are counted per path: /x is begun twice, so the first end leaves it listed and only
    // the second takes it off. A plain set would drop it too early.
    routes::library::begin_cleaning("/x");
    routes::library::begin_cleaning("/x");
    routes::library::begin_cleaning("/y");
    routes::library::end_cleaning("/x");
    EXPECT_EQ(client().get("/api/library/cleaning").json(), Json::parse(R"(["/x", "/y"])"));
    routes::library::end_cleaning("/x");
    routes::library::end_cleaning("/y");
    EXPECT_EQ(client().get("/api/library/cleaning").json(), Json::array());
}

TEST_F(LibraryFolders, AnAdditionWaitsForTheCleanUpOfItsFolder) {
    const std::string a = folder("Models A");
    routes::library::begin_cleaning(a);
    // The request is answered although the folder is still marked as being cleaned; it must not
    // block until the mark is gone.
    ASSERT_EQ(add({{"path", a}}).status, 200);
    // The mark has to be lifted before the wait below, since background work that waits for it
    // could not finish otherwise.
    routes::library::end_cleaning(a);
    routes::library::wait_for_background_work();
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM library_folders WHERE dirpath = ?", {a}), 1);
}

}  // namespace
