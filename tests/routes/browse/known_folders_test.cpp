/*
 * Checks which quick links, default G-code folders and desktop path come out for a given home
 * folder. SetUp points HOME at a temporary home and serves the drive list from a member vector, so
 * a test shapes the outcome by creating folders, writing user-dirs.dirs and filling that vector
 * before it calls a function. The link lists are compared as whole arrays, so the order of the
 * links counts too.
 */
#include "routes/browse/known_folders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "http/test_client.h"
#include "platform/drives.h"
#include "routes/browse.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::ScopedEnv;
using test_support::write_file;

// A home folder whose XDG user folders put Documents elsewhere and name a
// Downloads folder that does not exist; drives come from a stand-in list.
class KnownFolders : public testing::Test {
  protected:
    void SetUp() override {
        // Resolved up front, so a temporary directory reached through a link does not make the
        // expected paths differ in spelling.
        base = fs::canonical(_folder.path());
        home = base / "home";
        fs::create_directories(home / ".config");
        _home.emplace("HOME", home.string());
        _xdg.emplace("XDG_CONFIG_HOME", std::nullopt);
        // The source reads the member when it is called, so a test can assign drives after SetUp.
        platform::set_drive_mount_points_source([this] { return drives; });
    }
    // The source holds a pointer to this fixture and must be gone before the fixture is destroyed.
    void TearDown() override { platform::set_drive_mount_points_source({}); }

    void user_dirs(const std::string& text) {
        write_file(home / ".config" / "user-dirs.dirs", text);
    }

    Json link(const char* name, const fs::path& path, const char* icon) {
        return Json{
            {"name", name}, {"path", path.string()}, {"icon", icon}, {"stl_count", nullptr}};
    }

    // Declared before the environment guards and so destroyed after them.
    test_support::TempFolder _folder;
    std::optional<ScopedEnv> _home, _xdg;
    fs::path base, home;
    std::vector<fs::path> drives;
};

TEST_F(KnownFolders, QuickLinksHoldHomeTheExistingFoldersAndTheDrives) {
    user_dirs("XDG_DOCUMENTS_DIR=\"" + (base / "elsewhere" / "Docs").string() +
              "\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fehlt\"\n");
    // Downloads is created under home although the configuration names Fehlt, so a wrong fallback
    // would show up as an extra link.
    for (const fs::path& dir : {home / "Desktop", home / "Downloads", home / "3D Objects",
                                base / "elsewhere" / "Docs", base / "media" / "USB-STICK"}) {
        fs::create_directories(dir);
    }
    // The second mount point is never created as a folder and must yield no link.
    drives = {base / "media" / "USB-STICK", base / "media" / "unmounted"};

    const Json expected = Json::array({
        link("Home", home, "home"),
        link("Desktop", home / "Desktop", "folder"),
        // The configured Downloads folder does not exist: no link, and the
        // home folder's Downloads is not tried for it.
        link("Dokumente", base / "elsewhere" / "Docs", "folder"),
        link("3D Objects", home / "3D Objects", "folder"),
        link("Laufwerk USB-STICK", base / "media" / "USB-STICK", "drive"),
    });
    EXPECT_EQ(routes::browse::api_browse_quick(), expected);
    http::Router router;
    routes::browse::add_routes(router);
    EXPECT_EQ(http::TestClient(router).get("/api/browse/quick").json(), expected);

    // The G-code folders fall back to the home folder's Downloads.
    EXPECT_EQ(routes::browse::get_gcode_default_folders(),
              Json::parse(R"([{"name": "Downloads", "path": ")" + (home / "Downloads").string() +
                          R"("}, {"name": "Desktop", "path": ")" + (home / "Desktop").string() +
                          R"("}, {"name": "Documents", "path": ")" +
                          (base / "elsewhere" / "Docs").string() + R"("}])"));
}

TEST_F(KnownFolders, AnEmptyHomeHasOnlyTheHomeLink) {
    EXPECT_EQ(routes::browse::api_browse_quick(), Json::array({link("Home", home, "home")}));
    // The home folder itself is no fallback here: without any of the three folders the list is an
    // empty array.
    EXPECT_EQ(routes::browse::get_gcode_default_folders(), Json::array());
}

TEST_F(KnownFolders, RealDesktopPathFallsBackToSchreibtischThenDesktop) {
    EXPECT_EQ(routes::browse::get_real_desktop_path(), home / "Desktop");  // need not exist
    fs::create_directories(home / "Schreibtisch");
    EXPECT_EQ(routes::browse::get_real_desktop_path(), home / "Schreibtisch");
    // The configured folder wins although Schreibtisch still exists. The literal is split because
    // a hex escape takes every hex digit that follows, and the c of "che" is one.
    user_dirs(
        "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfl\xC3\xA4"
        "che\"\n");
    fs::create_directories(home /
                           "Arbeitsfl\xC3\xA4"
                           "che");
    EXPECT_EQ(routes::browse::get_real_desktop_path(), home /
                                                           "Arbeitsfl\xC3\xA4"
                                                           "che");
}

}  // namespace
