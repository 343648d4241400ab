// The toolbox's library check: configured folders with their existence and
// cloud flags.
#include "routes/health/library_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "routes/health/health_fixture.h"
#include "support/temp_folder.h"
#include "util/path_name.h"

namespace health_test {
namespace {

using Json = nlohmann::ordered_json;

// The cloud flag depends on a word in the path, without regard to case: ONEDRIVE matches like
// OneDrive. Spacing counts, so "Google Drive" matches and "GoogleDrive" does not. The name is the
// last component once a trailing slash is dropped ("/mnt/Dropbox/x/" gives "x"); a backslash does
// not separate, and "/" gives an empty name.
TEST(LibraryCheckPieces, CloudWordsAndLastComponents) {
    const struct {
        const char* path;
        bool cloud;
        const char* name;
    } cases[] = {
        {"/home/u/OneDrive/Modelle", true, "Modelle"},
        {"/home/u/ONEDRIVE", true, "ONEDRIVE"},
        {"/mnt/Dropbox/x/", true, "x"},
        {"/home/u/iCloud Drive", true, "iCloud Drive"},
        {"/home/u/Google Drive/3D", true, "3D"},
        {"/home/u/GoogleDrive", false, "GoogleDrive"},
        {"/srv/share/models", false, "models"},
        {"Models\\Shared", false, "Models\\Shared"},
        {"/", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routes::health::_is_cloud_path(c.path), c.cloud) << c.path;
        EXPECT_EQ(util::folder_name(c.path), c.name) << c.path;
    }
}

TEST_F(HealthRoutes, LibraryCheckExaminesEveryConfiguredEntry) {
    EXPECT_EQ(client().get("/api/toolbox/library-check").body,
              R"({"folders":[],"total":0,"missing":0,"cloud":0})");

    test_support::TempFolder folder;
    const std::string models = (folder.path() / "Modelle").string();
    const std::string cloud = (folder.path() / "Dropbox").string();
    const std::string file = (folder.path() / "datei.stl").string();
    std::filesystem::create_directories(models);
    std::filesystem::create_directories(cloud);
    // A regular file counts as existing: the check asks whether the path is there, not whether it
    // is a folder.
    test_support::write_file(file, "solid");
    Json config = {{"library_folders", Json::array()}};
    // A disabled entry, an empty path, bare strings and a repeat are all examined, so six entries
    // give six folders in configured order.
    config["library_folders"] = Json::array({
        Json{{"path", models}, {"name", "Meine"}, {"enabled", false}},
        Json{{"path", cloud + "/"}, {"name", ""}},
        Json{{"path", ""}},
        file,
        file,
        (folder.path() / "weg").string(),
    });
    set_config(config.dump());
    // An empty name and a bare string fall back to the last path component, while the path is
    // returned as configured, with its trailing slash. Missing is 2: the empty path and "weg". The
    // false flags assume a temporary folder without a cloud word in its own path.
    const Json expected = {
        {"folders",
         Json::array({
             {{"path", models}, {"name", "Meine"}, {"exists", true}, {"is_cloud", false}},
             {{"path", cloud + "/"}, {"name", "Dropbox"}, {"exists", true}, {"is_cloud", true}},
             {{"path", ""}, {"name", ""}, {"exists", false}, {"is_cloud", false}},
             {{"path", file}, {"name", "datei.stl"}, {"exists", true}, {"is_cloud", false}},
             {{"path", file}, {"name", "datei.stl"}, {"exists", true}, {"is_cloud", false}},
             {{"path", (folder.path() / "weg").string()},
              {"name", "weg"},
              {"exists", false},
              {"is_cloud", false}},
         })},
        {"total", 6},
        {"missing", 2},
        {"cloud", 1},
    };
    // The ordered JSON type compares members in sequence, so this also pins their order in the
    // answer.
    EXPECT_EQ(client().get("/api/toolbox/library-check").json(), expected);
}

}  // namespace
}  // namespace health_test
