/*
 * Asks the route for the list of languages while files in the language folder are written, changed
 * and removed, with a temporary data directory and a router for each test. The helper
 * language_file makes the folder when needed, so a test that has not called it starts without one.
 * Bodies are compared as exact text, so the order of entries and of keys counts.
 */
#include "routes/settings/languages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/test_client.h"
#include "routes/settings.h"
#include "support/data_dir.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class LanguagesRoute : public testing::Test {
  protected:
    LanguagesRoute() { routes::settings::add_routes(_router); }

    fs::path lang() const { return core::config::STATIC_DIR() / "lang"; }
    void language_file(const std::string& name, const std::string& bytes) const {
        fs::create_directories(lang());
        test_support::write_file(lang() / name, bytes);
    }
    http::TestResponse languages() const { return http::TestClient(_router).get("/api/languages"); }

    test_support::TempDataDir _dir;
    http::Router _router;
};

TEST_F(LanguagesRoute, NoFolderGivesAnEmptyList) {
    EXPECT_EQ(languages().body, "[]");
    test_support::write_file(lang(), "a file, not a folder");
    EXPECT_EQ(languages().body, "[]");
}

// Broken JSON, a missing _meta and a byte order mark give the stem for both fields, but a value
// that is present is kept, even null or the number 7. The extension matches in either letter case,
// and a folder named x.json is listed too. The order ignores letter case: by bytes, C.JSON would
// come before b.json.
TEST_F(LanguagesRoute, EachFileGivesItsMetaOrItsStem) {
    language_file("A.json", "{broken");
    language_file("b.json", R"({"_meta": {"code": "de", "name": "Deutsch"}, "x": 1})");
    language_file("C.JSON", R"({"greeting": "hi"})");
    language_file("d.json", R"({"_meta": {"code": "fr", "name": null}})");
    language_file("e.json", "\xEF\xBB\xBF{\"_meta\": {\"code\": \"bom\"}}");
    language_file("f.json", R"({"_meta": {"code": 7}})");
    language_file("notes.txt", "{}");
    fs::create_directories(lang() / "x.json");
    EXPECT_EQ(languages().body,
              R"([{"code":"A","name":"A"},{"code":"de","name":"Deutsch"},)"
              R"({"code":"C","name":"C"},{"code":"fr","name":null},)"
              R"({"code":"e","name":"e"},{"code":7,"name":"f"},{"code":"x","name":"x"}])");
}

// Unlike broken JSON, which falls back to the stem, these inputs give 500. The last holds a byte
// that is not valid UTF-8.
TEST_F(LanguagesRoute, FilesOfTheWrongShapeFailTheRequest) {
    for (const char* bytes :
         {"[1, 2]", R"({"_meta": null})", "{\"_meta\": {\"name\": \"\xFF\"}}"}) {
        fs::remove_all(lang());
        language_file("en.json", bytes);
        EXPECT_EQ(languages().status, 500) << bytes;
    }
}

// The answer is kept between requests, but never past a change of the files:
// one rewritten, added, removed or broken.
TEST_F(LanguagesRoute, AChangedFileIsReadAgain) {
    language_file("de.json", R"({"_meta": {"code": "de", "name": "Deutsch"}})");
    EXPECT_EQ(languages().body, R"([{"code":"de","name":"Deutsch"}])");
    EXPECT_EQ(languages().body, R"([{"code":"de","name":"Deutsch"}])");
    const struct {
        const char* change;
        std::function<void()> make;
        const char* answer;
    } steps[] = {
        {"rewritten",
         [&] { language_file("de.json", R"({"_meta": {"code": "de", "name": "DE"}})"); },
         R"([{"code":"de","name":"DE"}])"},
        {"added", [&] { language_file("en.json", R"({"_meta": {"code": "en"}})"); },
         R"([{"code":"de","name":"DE"},{"code":"en","name":"en"}])"},
        {"removed", [&] { fs::remove(lang() / "de.json"); }, R"([{"code":"en","name":"en"}])"},
        {"broken", [&] { language_file("en.json", "[1]"); }, nullptr},
    };
    // The steps build on each other, each changing the files that the one before left. The last
    // must give an error, not the list kept from the step before.
    for (const auto& step : steps) {
        step.make();
        const http::TestResponse answer = languages();
        if (step.answer == nullptr) {
            EXPECT_EQ(answer.status, 500) << step.change;
        } else {
            EXPECT_EQ(answer.body, step.answer) << step.change;
        }
    }
}

TEST_F(LanguagesRoute, SetupCompleteIsStoredEveryTime) {
    const http::TestClient client(_router);
    EXPECT_EQ(client.post("/api/setup-complete", "").body, R"({"ok":true})");
    // Drops the configuration held in memory, so the checks see what reached the file.
    core::config::reload_config();
    Json cfg = core::config::load_config();
    EXPECT_EQ(cfg["setup_complete"], true);
    EXPECT_EQ(cfg["library_folders"], Json::array());
    // The flag is already true by now, so a new file shows that the route writes even when the
    // value stays the same.
    fs::remove(core::config::CONFIG_PATH());
    EXPECT_EQ(client.post("/api/setup-complete", "").body, R"({"ok":true})");
    EXPECT_TRUE(fs::exists(core::config::CONFIG_PATH()));
}

}  // namespace
