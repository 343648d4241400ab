/*
 * Checks the folder pins: one request both sets and removes a pin, others reorder, delete and list
 * them. Listing also writes: it deletes orphans, which are pins outside every library folder that
 * have no visible files. The tests therefore look at the answer and at the table itself. Whether
 * orphans may go depends on the configuration file and on the relayed scan state, which outlives a
 * single test and is reset around each.
 */
#include "routes/folders/folder_pins.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ipc_bridge/relayed_state.h"
#include "http/test_client.h"
#include "routes/database_routes.h"
#include "routes/folders.h"
#include "support/data_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;

class FolderPins : public test_support::RoutesOnDatabase {
  protected:
    FolderPins() : RoutesOnDatabase(routes::folders::add_routes) {}

    // Reset on both sides: a running scan left behind by another test would keep orphans alive
    // here, and one left by this fixture could reach later tests.
    void SetUp() override { core::ipc_bridge::reset_relayed_state(); }
    void TearDown() override { core::ipc_bridge::reset_relayed_state(); }

    // Pins the path if it is not pinned yet and removes the pin if it is, so sending the same body
    // twice undoes itself.
    http::TestResponse toggle(const std::string& body) const {
        return client().post("/api/folder-pins", body);
    }
    Json pins() const { return client().get("/api/folder-pins").json(); }

    // (path, position) of every pin in the table, by id.
    std::string table() const {
        std::string rows;
        core::database::db_session([&](core::database::Connection& conn) {
            for (const auto& row :
                 conn.execute("SELECT path, position FROM folder_pins ORDER BY id")) {
                rows += row[0].as_text() + "@" + std::to_string(row[1].as_int()) + " ";
            }
        });
        return rows;
    }
};

TEST_F(FolderPins, ToggleReorderAndDelete) {
    // Blanks around the path are trimmed before it is stored.
    http::TestResponse first = toggle(R"({"path": "  /a/b  "})");
    EXPECT_EQ(first.body, R"({"pinned":true,"path":"/a/b"})");
    EXPECT_EQ(toggle(R"({"path": "/c"})").body, R"({"pinned":true,"path":"/c"})");
    EXPECT_EQ(table(), "/a/b@1 /c@2 ");

    // A pin's new position is its index in the list: id 2 gets 0 and id 1 gets 1. The unknown id
    // 99 is passed over without an error.
    EXPECT_EQ(client().put("/api/folder-pins/reorder", R"({"order": [2, 1, 99]})").body,
              R"({"ok":true})");
    EXPECT_EQ(table(), "/a/b@1 /c@0 ");
    // The new pin goes behind the others, one past the highest position 1, and keeps its trailing
    // slash.
    EXPECT_EQ(toggle(R"({"path": "/d/"})").body, R"({"pinned":true,"path":"/d/"})");
    EXPECT_EQ(table(), "/a/b@1 /c@0 /d/@2 ");

    EXPECT_EQ(toggle(R"({"path": "/a/b"})").body, R"({"pinned":false,"path":"/a/b"})");
    EXPECT_EQ(table(), "/c@0 /d/@2 ");
    // Deleting an id that does not exist is answered like a real deletion and leaves the table
    // alone.
    EXPECT_EQ(client().del("/api/folder-pins/99").body, R"({"deleted":99})");
    EXPECT_EQ(client().del("/api/folder-pins/2").body, R"({"deleted":2})");
    EXPECT_EQ(table(), "/d/@2 ");
}

TEST_F(FolderPins, RefusesWhatDoesNotFit) {
    // Trimming leaves nothing of this path, which is then refused like a missing one.
    const http::TestResponse blank = toggle(R"({"path": " \t "})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.body, R"({"detail":"path required"})");
    EXPECT_EQ(toggle("{}").status, 400);
    EXPECT_EQ(client().del("/api/folder-pins/x").status, 422);
    EXPECT_EQ(client().put("/api/folder-pins/reorder", R"({"order": ["a"]})").status, 422);
    EXPECT_EQ(table(), "");
}

TEST_F(FolderPins, ListsCountsAndDropsOrphans) {
    // A library folder may be given as an object with a path or as a plain string, and both forms
    // must protect the pins below them.
    _dir.write_config(R"({"library_folders": [{"path": "/lib/"}, "/plain"]})");
    for (const char* directory : {"/lib/x", "/lib/x/deep", "/models", "/models/a", "/models2"}) {
        test_support::FileRow(directory).insert();
    }
    test_support::FileRow("/models/hidden").hidden().insert();
    // /Lib/empty differs from the library folder only in case and has no files, so it goes, as
    // does /orphan. The pin / lies outside the libraries too but stays, because all visible files
    // are below it.
    for (const char* path : {"/models", "/lib/empty", "/plain/sub", "/Lib/empty", "/orphan", "/"}) {
        toggle(Json{{"path", path}}.dump());
    }
    const Json listed = pins();
    ASSERT_EQ(listed.size(), 4u) << listed.dump();
    EXPECT_EQ(listed[0]["path"], "/models");
    EXPECT_EQ(listed[0]["name"], "models");
    EXPECT_EQ(listed[0]["count"], 2);  // not /models2, not the hidden file
    EXPECT_EQ(listed[1]["path"], "/lib/empty");
    EXPECT_EQ(listed[1]["count"], 0);  // inside a library folder: kept
    EXPECT_EQ(listed[2]["path"], "/plain/sub");
    EXPECT_EQ(listed[3]["path"], "/");
    EXPECT_EQ(listed[3]["name"], "/");
    EXPECT_EQ(listed[3]["count"], 5);
    std::vector<std::string> members;
    // ordered_json keeps the members as they were sent, so this fixes their order as well as their
    // names.
    for (const auto& [key, value] : listed[0].items()) members.push_back(key);
    EXPECT_EQ(members,
              (std::vector<std::string>{"id", "path", "name", "position", "count", "created_at"}));
    // The orphans left the table too.
    EXPECT_EQ(table(), "/models@1 /lib/empty@2 /plain/sub@3 /@6 ");
}

// A pin saved with trailing separators names the same folder: its files are
// counted, and outside every library folder it is no orphan while it has any.
TEST_F(FolderPins, ATrailingSeparatorNamesTheSameFolder) {
    _dir.write_config(R"({"library_folders": []})");
    for (const char* directory : {"/models", "/models/a", "/models2", "/flat"}) {
        test_support::FileRow(directory).insert();
    }
    // /empty/ is the only one without files and the only one to go. The others keep the position
    // they were given, so the table shows a gap at 4.
    for (const char* path : {"/models/", "/models/a//", "/flat/", "/empty/", "/"}) {
        toggle(Json{{"path", path}}.dump());
    }
    const Json listed = pins();
    // The separators are dropped for the name and the count but stay in the path. /models/ counts
    // /models and /models/a but not /models2, which merely starts with the same letters.
    const struct {
        const char* path;
        const char* name;
        int count;
    } expected[] = {
        {"/models/", "models", 2},
        {"/models/a//", "a", 1},
        {"/flat/", "flat", 1},
        {"/", "/", 4},
    };
    ASSERT_EQ(listed.size(), std::size(expected)) << listed.dump();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(listed[i]["path"], expected[i].path);
        EXPECT_EQ(listed[i]["name"], expected[i].name) << expected[i].path;
        EXPECT_EQ(listed[i]["count"], expected[i].count) << expected[i].path;
    }
    EXPECT_EQ(table(), "/models/@1 /models/a//@2 /flat/@3 /@5 ");
}

TEST_F(FolderPins, KeepsOrphansWhileItCannotJudgeThem) {
    toggle(R"({"path": "/orphan"})");
    _dir.write_config("{broken");
    EXPECT_EQ(pins().size(), 1u);
    _dir.write_config(R"({"library_folders": []})");
    core::config::reload_config();
    // The configuration is readable by now and names no library folder, so the running scan alone
    // keeps the pin.
    core::ipc_bridge::update_scan_state(Json{{"running", true}});
    EXPECT_EQ(pins().size(), 1u);
    EXPECT_EQ(table(), "/orphan@1 ");
    core::ipc_bridge::update_scan_state(Json{{"running", false}});
    // With the scan over, this request itself deletes the pin; the table is read afterwards to
    // show it.
    EXPECT_EQ(pins(), Json::array());
    EXPECT_EQ(table(), "");
}

TEST(PinInLibrary, ComparesWholeComponentsCaseSensitively) {
    struct Case {
        const char* pin;
        std::vector<std::string> libraries;
        bool inside;
    };
    // A folder is inside itself, a trailing slash changes nothing and one matching library is
    // enough. Library starts with the letters of Lib but is another component, a parent is not
    // inside its child, and an empty list contains nothing.
    const Case cases[] = {
        {"/home/u/Lib", {"/home/u/Lib"}, true},
        {"/home/u/Lib", {"/home/u/Lib/"}, true},
        {"/home/u/Lib/a/b", {"/other", "/home/u/Lib"}, true},
        {"/home/u/Library", {"/home/u/Lib"}, false},
        {"/home/u/lib", {"/home/u/Lib"}, false},
        {"/home/u", {"/home/u/Lib"}, false},
        {"/home/u/Lib", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routes::folders::_pin_in_library(c.pin, c.libraries), c.inside) << c.pin;
    }
}

}  // namespace
