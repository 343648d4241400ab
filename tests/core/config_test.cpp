/*
 * Exercises the state the configuration module keeps for the whole process: the paths, the cached
 * configuration and the thumbnail folder. Path tests that need their own data folder set
 * BRIMLOW_DATA_DIR before calling init_paths or init, because the folder is chosen in that call;
 * the fixtures use a TempDataDir instead. The configuration tests write the file directly, as
 * another process would, and call reload_config where the cached copy has to go. The thumbnail
 * tests combine files with database rows, since an image that a row still names has to stay.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_dir.h"
#include "core/database.h"
#include "support/data_dir.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using core::config::Json;
using core_test::lines_of;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

// --- paths and data directory ----------------------------------------------

TEST(ConfigPaths, DataDirectoryComesFromTheEnvironmentOrTheAppFolder) {
    test_support::TempFolder folder;
    fs::path app = folder / "app";
    fs::create_directories(app);
    struct Case {
        const char* env;
        fs::path data_dir;
    };
    const std::string elsewhere = (folder / "elsewhere").string();
    // An empty value falls back to app/data, the same as the null entry.
    const Case cases[] = {
        {nullptr, app / "data"},
        {"", app / "data"},
        {"rel/data", "rel/data"},  // stays relative
        {elsewhere.c_str(), elsewhere},
    };
    // The relative case creates its folders below the current directory, so the test moves into
    // the temporary folder and goes back at the end. Otherwise rel/data would appear wherever the
    // test program was started.
    fs::path cwd = fs::current_path();
    fs::current_path(folder.path());
    for (const Case& c : cases) {
        ScopedEnv env("BRIMLOW_DATA_DIR", c.env);
        testing::internal::CaptureStderr();
        core::config::init_paths(app);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(core::config::DATA_DIR(), c.data_dir);
        EXPECT_EQ(core::config::DB_PATH(), c.data_dir / "db" / "stl_index.db");
        EXPECT_EQ(core::config::CONFIG_PATH(), c.data_dir / "db" / "config.json");
        EXPECT_EQ(core::config::STATIC_DIR(), app / "static");
        for (const fs::path& dir :
             {core::config::DB_DIR(), core::config::THUMB_DIR(), core::config::ICON_CACHE_DIR()}) {
            // Joining with an absolute path yields that path alone, so the one expression finds
            // rel/data/db below the temporary folder and also the db folder of the absolute cases.
            EXPECT_TRUE(fs::is_directory(folder.path() / dir)) << dir;
        }
        // The web files come with the installation; an empty folder made
        // here would only hide that they are missing.
        EXPECT_FALSE(fs::exists(core::config::STATIC_DIR()));
    }
    fs::current_path(cwd);
}

TEST(ConfigPaths, ReportsWhereItFoundTheFolders) {
    test_support::TempFolder folder;
    ScopedEnv env("BRIMLOW_DATA_DIR", (folder / "data").c_str());
    fs::path app = folder / "app";
    testing::internal::CaptureStderr();
    core::config::init_paths(app);
    std::vector<std::string> missing = lines_of(testing::internal::GetCapturedStderr());
    // Stops the test unless there are exactly four lines, because the checks below index into
    // them.
    ASSERT_EQ(missing.size(), 4u);
    EXPECT_EQ(missing[0], "  App directory: " + app.string());
    EXPECT_EQ(missing[1],
              "  \u26a0 WARNING: " + (app / "static" / "index.html").string() + " not found!");
    EXPECT_EQ(missing[2], "  \u26a0 Make sure 'static/index.html' is next to 'brimlow-api'")
        << "the API program, whichever program starts";
    EXPECT_EQ(missing[3], "  \u26a0 Current working directory: " + fs::current_path().string());

    // init_paths can run again in the same process. With index.html in place the warning and its
    // two hints give way to a single line, so four lines become two.
    write_file(app / "static" / "index.html", "<html></html>");
    testing::internal::CaptureStderr();
    core::config::init_paths(app);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              (std::vector<std::string>{"  App directory: " + app.string(),
                                        "  \u2713 Found static/index.html"}));
}

TEST(ConfigPaths, AFolderThatCannotBeCreatedFailsTheStart) {
    test_support::TempFolder folder;
    fs::create_directories(folder / "data");
    // A plain file takes the place of the db folder, so creating the folder fails whatever rights
    // the user has; removing write permission would not stop root.
    write_file(folder / "data" / "db", "a file in the way");
    ScopedEnv env("BRIMLOW_DATA_DIR", (folder / "data").c_str());
    testing::internal::CaptureStderr();
    EXPECT_THROW(core::config::init_paths(folder / "app"), fs::filesystem_error);
    // The capture has to be ended after the exception too, because gtest allows only one capture
    // of standard error at a time.
    testing::internal::GetCapturedStderr();
}

TEST(ConfigPaths, TestProgramsRunFromTheBuildTreeAndUseTheSourceTree) {
    EXPECT_FALSE(core::config::_is_packaged_build());
    // The expected path is two levels above the test data; weakly_canonical removes the ".." parts
    // so that two plain paths are compared.
    EXPECT_EQ(core::config::_resolve_base_dir(),
              fs::weakly_canonical(fs::path(BRIMLOW_TEST_DATA) / ".." / ".."));
}

TEST(ConfigInit, RestartFlagIsReportedAndRemovedWhateverItsValue) {
    test_support::TempFolder folder;
    ScopedEnv data("BRIMLOW_DATA_DIR", (folder / "data").c_str());
    // The value "0" is reported just like "1": what counts is that the variable is not empty.
    for (const char* value : {"1", "0"}) {
        ScopedEnv restarted("BRIMLOW_RESTARTED", value);
        testing::internal::CaptureStderr();
        core::config::init();
        std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "  \u2705 Server wurde erfolgreich neugestartet");
        // With the variable gone, a later init in the same process does not report the restart a
        // second time.
        EXPECT_EQ(std::getenv("BRIMLOW_RESTARTED"), nullptr);
        EXPECT_EQ(core::config::_get_uptime(), 0);
    }
    // A variable that is set but empty brings no message, yet it is removed like the others.
    ScopedEnv empty("BRIMLOW_RESTARTED", "");
    testing::internal::CaptureStderr();
    core::config::init();
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find("neugestartet"), std::string::npos);
    EXPECT_EQ(std::getenv("BRIMLOW_RESTARTED"), nullptr);
    EXPECT_FALSE(core::config::debug_enabled());
    EXPECT_EQ(core::config::external_access_ip(), std::nullopt);
}

// --- the configuration file ------------------------------------------------

class ConfigFile : public testing::Test {
  protected:
    // Changes only the file. A configuration that is already cached goes on answering until
    // reload_config.
    void write_config(const std::string& text) { _dir.write_config(text); }
    std::string config_text() { return read_file(core::config::CONFIG_PATH()); }
    // The name that a save gives to a file it could not read: config.json becomes config.json.bad
    // beside it.
    fs::path bad_path() { return core::config::CONFIG_PATH().string() + ".bad"; }

    // gtest builds the fixture anew for each test, so no test finds the configuration file of
    // another one.
    test_support::TempDataDir _dir;
};

// Compared as text, so the order of the keys counts as well. "printers" after "slicers" is not
// alphabetical, which shows that Json keeps the order of insertion.
const char* const kDefault =
    R"({"library_folders":[],"setup_complete":false,"slicers":[],"printers":[],"print_popup_minutes":5})";

TEST_F(ConfigFile, LoadAnswersAndSaveWritesByteForByte) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::string loaded;  // compact dump of what load_config answers
        bool kept_aside;     // the file moves to config.json.bad on save
    };
    // An empty object is a valid configuration and is answered as it stands, without defaults
    // filled in. Valid JSON that is not an object, such as a list or a text, counts as unreadable,
    // and so does an object behind a byte-order mark.
    const Case cases[] = {
        {"missing", std::nullopt, kDefault, false},
        {"empty object", "{}", "{}", false},
        {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", kDefault, true},
        {"not JSON", "{\"library_folders\": [", kDefault, true},
        {"empty file", "", kDefault, true},
        {"a list", "[1, 2]", kDefault, true},
        {"a text", "\"text\"", kDefault, true},
        {"not UTF-8", "{\"a\": \"\xFF\"}", kDefault, true},
        {"non-ASCII", "{\"library_folders\": [{\"path\": \"/m/Modelle \\u00dcbersicht\"}]}",
         "{\"library_folders\":[{\"path\":\"/m/Modelle \u00dcbersicht\"}]}", false},
    };
    const Json saved = Json::parse(
        R"({"library_folders": [{"path": "/m/Modelle Übersicht", "enabled": true}],
            "slicers": [], "empty": {}, "print_popup_minutes": 5, "scale": 1.0})");
    // Fixes the written form exactly: two spaces of indentation, the umlaut unescaped, empty
    // containers on one line, 1.0 not shortened to 1, keys in their given order and no newline at
    // the end.
    const std::string written =
        "{\n"
        "  \"library_folders\": [\n"
        "    {\n"
        "      \"path\": \"/m/Modelle \u00dcbersicht\",\n"
        "      \"enabled\": true\n"
        "    }\n"
        "  ],\n"
        "  \"slicers\": [],\n"
        "  \"empty\": {},\n"
        "  \"print_popup_minutes\": 5,\n"
        "  \"scale\": 1.0\n"
        "}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one data directory. Without removing both files and dropping the cached
        // copy, the configuration saved by the previous case would answer load_config.
        fs::remove(core::config::CONFIG_PATH());
        fs::remove(bad_path());
        core::config::reload_config();
        if (c.file) write_config(*c.file);

        EXPECT_EQ(core::config::load_config().dump(), c.loaded);
        // Loading only reads: a missing file is not created, and an unreadable one stays in its
        // place until the save.
        EXPECT_EQ(fs::exists(core::config::CONFIG_PATH()), c.file.has_value());

        testing::internal::CaptureStderr();
        core::config::save_config(saved);
        std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(config_text(), written);
        // Mode 0600 whatever rights the replaced file had. The configuration can hold the access
        // token, so other users must not read it.
        EXPECT_EQ(fs::status(core::config::CONFIG_PATH()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::exists(bad_path()), c.kept_aside);
        // The copy holds the same bytes as the unreadable file, so a configuration with one typing
        // error can still be repaired by hand. A file that loaded well is replaced without a copy
        // and without a message.
        if (c.kept_aside) {
            EXPECT_EQ(read_file(bad_path()), *c.file);
            EXPECT_NE(warning.find("config.json.bad"), std::string::npos);
        } else {
            EXPECT_EQ(warning, "");
        }
        // There is no reload in between. Where the old file had loaded, the cache held its
        // content, so this passes only if the save replaced the cached copy too.
        EXPECT_EQ(core::config::load_config(), saved);
    }
}

TEST_F(ConfigFile, CallersGetCopiesThatNeverChangeTheCache) {
    Json first = core::config::load_config();
    first["added"] = true;
    EXPECT_FALSE(core::config::load_config().contains("added"));
    EXPECT_FALSE(fs::exists(core::config::CONFIG_PATH()));

    Json cfg = {{"library_folders", Json::array({"/m"})}};
    core::config::save_config(cfg);
    // Changes the caller's object after the save. If the cache shared it, "/n" and "later" would
    // turn up in the next load.
    cfg["library_folders"].push_back("/n");
    cfg["later"] = 1;
    EXPECT_EQ(core::config::load_config(), (Json{{"library_folders", Json::array({"/m"})}}));
    Json nested = core::config::load_config();
    // Reaches into the nested list, so a copy of the top level alone would not be enough.
    nested["library_folders"].push_back("/x");
    EXPECT_EQ(core::config::load_config()["library_folders"].size(), 1u);
}

TEST_F(ConfigFile, AnotherProcessSeesChangesOnlyAfterReload) {
    write_config(R"({"v": 1})");
    EXPECT_EQ(core::config::load_config()["v"], 1);
    write_config(R"({"v": 2})");  // saved by the API process
    // The first load filled the cache, so the second write is not noticed here; only the reload
    // makes the file be read again.
    EXPECT_EQ(core::config::load_config()["v"], 1);
    core::config::reload_config();
    EXPECT_EQ(core::config::load_config()["v"], 2);
}

TEST_F(ConfigFile, AFailedReadIsNotCached) {
    write_config("{broken");
    // The defaults given for an unreadable file are not cached. The next load reads the file
    // again, so a repaired one is picked up without a reload.
    EXPECT_EQ(core::config::load_config().dump(), kDefault);
    write_config(R"({"v": 3})");
    EXPECT_EQ(core::config::load_config()["v"], 3);
}

TEST_F(ConfigFile, StoredConfigIsNothingWhereLoadGivesTheDefaults) {
    // The empty answer lets a caller tell a missing or unreadable file from a real configuration,
    // a difference that load_config hides behind its defaults.
    EXPECT_EQ(core::config::load_stored_config(), std::nullopt);  // no file
    write_config("{broken");
    EXPECT_EQ(core::config::load_stored_config(), std::nullopt);
    write_config(R"({"v": 4})");
    EXPECT_EQ(core::config::load_stored_config(), (Json{{"v", 4}}));
    write_config("{broken");  // the cached copy answers until a reload
    EXPECT_EQ(core::config::load_stored_config(), (Json{{"v", 4}}));
}

TEST_F(ConfigFile, AFailedSaveLeavesFileAndCacheAsTheyWere) {
    core::config::save_config({{"v", 1}});
    // Without its folder the file cannot be written, whatever rights the user has. The cache must
    // change only after the write has succeeded, so load_config still answers 1.
    fs::remove_all(core::config::DB_DIR());
    EXPECT_THROW(core::config::save_config({{"v", 2}}), fs::filesystem_error);
    EXPECT_EQ(core::config::load_config()["v"], 1);
}

TEST_F(ConfigFile, ConcurrentUpdatesLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kUpdates = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kUpdates; ++i) {
                // Reading, changing and writing must be one step under a lock. If two threads
                // started from the same configuration, one increment would be lost and the count
                // would end below 8 * 25 = 200.
                core::config::update_config([&](Json& cfg) {
                    cfg["count"] = cfg.value("count", 0) + 1;
                    cfg["thread" + std::to_string(t)] = i;
                    return true;
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Drops the cached copy so that the checks look at what reached the file.
    core::config::reload_config();
    Json cfg = core::config::load_config();
    EXPECT_EQ(cfg["count"], kThreads * kUpdates);
    // Each thread ends with i = 24, so an older value here would mean that a later write was
    // overwritten.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cfg["thread" + std::to_string(t)], kUpdates - 1);
}

TEST_F(ConfigFile, UpdateThatDeclinesWritesNothing) {
    // The callback's return value decides: on false nothing is saved, so no file appears, and the
    // caller gets false back.
    EXPECT_FALSE(core::config::update_config([](Json&) { return false; }));
    EXPECT_FALSE(fs::exists(core::config::CONFIG_PATH()));
}

TEST_F(ConfigFile, LibraryRootsAreTheStoredPathsWithoutEmptyOnes) {
    // An entry may be an object with a path or a plain text. An object without a path, a null path
    // and an empty text in either form are left out, so six entries give two roots.
    write_config(
        R"({"library_folders": [{"path": "/D/Models", "name": "M"}, "/E/Prints", {"name": "x"},
                                "", {"path": null}, {"path": ""}]})");
    EXPECT_EQ(core::config::get_library_roots(),
              (std::vector<std::string>{"/D/Models", "/E/Prints"}));
    // Drops the cached list first; otherwise the two roots from above would answer again instead
    // of the empty object.
    core::config::reload_config();
    write_config("{}");
    EXPECT_TRUE(core::config::get_library_roots().empty());
}

TEST(ResolveLibraryFolder, TheDeepestContainingRootWins) {
    test_support::TempFolder folder;
    // The answers are canonical paths. The temporary folder may itself lie behind a link, so the
    // expected paths are made canonical as well.
    fs::path models = fs::weakly_canonical(folder.path()) / "Models";
    fs::create_directories(models / "Shared" / "Cars");
    // Models2 begins with the same letters as Models. A comparison of plain text would count it as
    // inside Models, while one of whole path parts does not.
    fs::create_directories(folder / "Models2");
    fs::create_symlink(models, folder / "link");
    const std::string m = models.string(), shared = (models / "Shared").string();
    struct Case {
        std::string target;
        std::vector<std::string> roots;
        std::string expected;
    };
    // With both Models and Models/Shared as roots, Shared/Cars goes to Shared in either order of
    // the list. A root written with a final slash or through the link is answered in its canonical
    // form, and an empty text means that no root contains the target.
    const Case cases[] = {
        {m, {m}, m},
        {shared + "/Cars", {m, shared}, shared},
        {shared + "/Cars", {shared, m}, shared},
        {shared + "/Cars/new", {m}, m},  // need not exist
        {(folder / "Models2").string(), {m}, ""},
        {(folder / "link" / "Shared").string(), {m + "/"}, m},
        {shared, {(folder / "link").string()}, m},
        {"/elsewhere", {m}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::config::_resolve_library_folder(c.target, c.roots), c.expected) << c.target;
    }
}

// --- thumbnails -------------------------------------------------------------

class DeleteThumbnails : public testing::Test {
  protected:
    // Deleting asks the database which rows still name a thumbnail, so the tables have to exist.
    void SetUp() override { core_test::init_db_quietly(); }
    fs::path thumb(const std::string& name) { return core::config::THUMB_DIR() / name; }
    void make(const std::vector<std::string>& names) {
        for (const auto& name : names) write_file(thumb(name), "png");
    }
    // Directory entries come in no fixed order; the set sorts them so that they can be compared.
    // Subfolders are included.
    std::set<std::string> remaining() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(core::config::THUMB_DIR())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    test_support::TempDataDir _dir;
};

TEST_F(DeleteThumbnails, RemovesTheThumbnailWithItsObjectAndPictureImages) {
    make({"model_1a2b.png", "model_1a2b_obj0.png", "model_1a2b_obj49.png", "model_1a2b_obj50.png",
          "model_1a2b_pic0.png", "model_1a2b_pic19.png", "model_1a2b_pic20.png",
          "model_1a2b_pic0.jpg", "a.b_obj3.png", "other.png"});
    // Object images 0 to 49 and picture images 0 to 19 go with their thumbnail; obj50 and pic20
    // lie just past these limits and stay. For a.b.png only the last extension is cut off, so
    // a.b_obj3.png is found although a.b.png itself does not exist, and gone.png without any file
    // is no error.
    core::config::_delete_thumbnails_batch({"model_1a2b.png", "a.b.png", "gone.png"});
    EXPECT_EQ(remaining(), (std::set<std::string>{"model_1a2b_obj50.png", "model_1a2b_pic20.png",
                                                  "model_1a2b_pic0.jpg", "other.png"}));
}

TEST_F(DeleteThumbnails, TouchesOnlyBareNamesThatNoRowStillHolds) {
    fs::path outside = _dir.data() / "outside.png";
    write_file(outside, "user file");
    fs::create_directories(thumb("sub"));
    make({"shared.png", "shared_obj0.png", "sub/x.png", "mine.png"});
    // A row of another model file still names shared.png, so neither the image nor its object
    // image may go. The commit makes the row visible to other connections.
    core::database::db_session([](core::database::Connection& conn) {
        core_test::insert_file(conn, "/m/copy_of_same_file.stl", "shared.png");
        conn.commit();
    });
    // Names with a folder part, an absolute path, the dot names and an empty name are passed over.
    // mine.png stands last to show that the batch goes on after them.
    core::config::_delete_thumbnails_batch(
        {"shared.png", "../outside.png", outside.string(), "sub/x.png", "..", ".", "", "mine.png"});
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(thumb("sub/x.png")));
    EXPECT_EQ(remaining(), (std::set<std::string>{"shared.png", "shared_obj0.png", "sub"}));
}

TEST(Truthiness, FollowsPython) {
    struct Case {
        Json value;
        bool truthy;
    };
    // The value decides and not the type: 0.5 is true and 0.0 false, and a list with one entry is
    // true while an empty one is false.
    const Case cases[] = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {3, true},
        {0.0, false},
        {0.5, true},
        {"", false},
        {"x", true},
        {Json::array(), false},
        {Json::array({1}), true},
        {Json::object(), false},
        {Json{{"a", 1}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(core::config::is_truthy(c.value), c.truthy) << c.value;
}

}  // namespace
