/*
 * Checks the route that puts a launcher for the program on the user's desktop, and the helpers
 * that build the launcher's text and its icon. The fixture points HOME at a temporary data folder,
 * so that entries are looked for and written there, and sends its requests through a test client
 * on its own router. Tests of the text helpers need no fixture, because these only turn paths into
 * strings.
 */
#include "routes/settings/shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "platform/paths.h"
#include "routes/settings.h"
#include "support/data_dir.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using routes::settings::desktop_exec_argument;

TEST(DesktopExecArgument, QuotesAndEscapesByTheDesktopEntryRules) {
    struct Case {
        const char* argument;
        const char* line_text;
    };
    // Two layers of escaping apply to a quoted argument: a quote or dollar sign gets two
    // backslashes in front, and one backslash becomes four. A percent sign is doubled but needs no
    // quotes. A space or an apostrophe only forces the quotes, and an empty argument must still
    // show up as a pair of them.
    const std::vector<Case> cases = {
        {"/opt/brimlow/brimlow", "/opt/brimlow/brimlow"},
        {"/opt/my apps/brimlow", R"("/opt/my apps/brimlow")"},
        {"/opt/a\"b/brimlow", R"("/opt/a\\"b/brimlow")"},
        {"/opt/$HOME/brimlow", R"("/opt/\\$HOME/brimlow")"},
        {"/opt/back\\slash/brimlow", R"("/opt/back\\\\slash/brimlow")"},
        {"/opt/100%/brimlow", "/opt/100%%/brimlow"},
        {"/opt/it's/brimlow", R"("/opt/it's/brimlow")"},
        {"", R"("")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop_exec_argument(c.argument), c.line_text) << c.argument;
}

class ShortcutRoute : public testing::Test {
  protected:
    ShortcutRoute() : _home("HOME", _dir.root().string()), _xdg("XDG_CONFIG_HOME", nullptr) {
        routes::settings::add_routes(_router);
        // gtest allows one capture of stdout at a time, so TearDown has to end this one before the
        // next test starts.
        testing::internal::CaptureStdout();
    }
    // Failure messages go to the captured output too: shown when the test failed.
    void TearDown() override {
        // Ends the capture first; text printed before this call would land in the captured output
        // again.
        const std::string output = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(output.c_str(), stdout);
    }

    http::TestResponse create() const {
        return http::TestClient(_router).post("/api/create-shortcut", "");
    }

    // Declared before the variables below because their initial values use its root; members are
    // built in this order and destroyed in reverse.
    test_support::TempDataDir _dir;
    test_support::ScopedEnv _home;
    test_support::ScopedEnv _xdg;
    http::Router _router;
};

TEST_F(ShortcutRoute, AMissingDesktopIsAnError) {
    const http::TestResponse r = create();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"],
              "Desktop-Ordner nicht gefunden: " + (_dir.root() / "Desktop").string());
}

TEST_F(ShortcutRoute, WritesAnExecutableEntryForTheInstallation) {
    // Only the German folder name exists here, so the route has to accept it where "Desktop" is
    // missing.
    fs::create_directories(_dir.root() / "Schreibtisch");
    const fs::path entry = _dir.root() / "Schreibtisch" / "brimlow.desktop";
    const http::TestResponse r = create();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (nlohmann::ordered_json{{"created", true}, {"path", entry.string()}}));
    struct stat info {};
    ASSERT_EQ(::stat(entry.c_str(), &info), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    const std::string text = test_support::read_file(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Brimlow\n")) << text;
    EXPECT_TRUE(text.ends_with("Terminal=false\nCategories=Graphics;3DGraphics;\n")) << text;
    const fs::path prefix = routes::settings::installation_prefix();
    EXPECT_EQ(prefix, fs::weakly_canonical(platform::program_dir()).parent_path());
    // Searching through to the start of the Path line proves that nothing follows the program on
    // the Exec line.
    EXPECT_NE(text.find("Exec=" + desktop_exec_argument((prefix / "brimlow").string()) + "\nPath="),
              std::string::npos)
        << text;
    EXPECT_EQ(create().status, 200);  // a second call replaces the file
}

TEST(DesktopEntryText, HoldsTheLinesInOrderWithAndWithoutIcon) {
    // The space in the prefix shows the difference between two lines: Exec quotes the path, Path
    // takes it bare.
    const fs::path prefix = "/home/ann/My Brimlow";
    EXPECT_EQ(routes::settings::desktop_entry_text(prefix, std::nullopt),
              "[Desktop Entry]\nType=Application\nName=Brimlow\n"
              "Comment=3D Model Library Manager\n"
              "Exec=\"/home/ann/My Brimlow/brimlow\"\n"
              "Path=/home/ann/My Brimlow\n"
              "Terminal=false\nCategories=Graphics;3DGraphics;\n");
    const std::string with_icon =
        routes::settings::desktop_entry_text(prefix, fs::path("/x/static/icon.png"));
    EXPECT_NE(
        with_icon.find("Path=/home/ann/My Brimlow\nIcon=/x/static/icon.png\nTerminal=false\n"),
        std::string::npos);
}

TEST_F(ShortcutRoute, TheIconIsMadeFromTheSvgByRsvgConvert) {
    const fs::path static_dir = core::config::STATIC_DIR();
    const fs::path bin = _dir.root() / "bin";
    // The fake tool's folder comes first, so it wins over an installed one; the system folders
    // stay because the script itself calls dirname.
    const test_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    // The script records its arguments beside itself and prints the image, so icon.png can get
    // these bytes only from its standard output.
    test_support::write_script(bin / "rsvg-convert",
                               "echo \"$@\" > \"$(dirname \"$0\")/args\"; printf 'PNGBYTES'");
    EXPECT_EQ(routes::settings::_ensure_icon_png(), std::nullopt);  // no favicon.svg
    test_support::write_file(static_dir / "favicon.svg", "<svg/>");
    EXPECT_EQ(routes::settings::_ensure_icon_png(), static_dir / "icon.png");
    EXPECT_EQ(test_support::read_file(static_dir / "icon.png"), "PNGBYTES");
    EXPECT_EQ(test_support::read_file(bin / "args"),
              "-w 256 -h 256 " + (static_dir / "favicon.svg").string() + "\n");

    // An icon that is already there is returned without a conversion, so it must go before the
    // failing converter can be tried.
    fs::remove(static_dir / "icon.png");
    test_support::write_script(bin / "rsvg-convert", "exit 1");
    EXPECT_EQ(routes::settings::_ensure_icon_png(), std::nullopt);
    fs::remove(bin / "rsvg-convert");
    EXPECT_EQ(routes::settings::_ensure_icon_png(), std::nullopt);
    EXPECT_FALSE(fs::exists(static_dir / "icon.png"));
}

TEST_F(ShortcutRoute, AnExistingIconIsUsedAsItIs) {
    test_support::write_file(core::config::STATIC_DIR() / "icon.png", "not even a PNG");
    EXPECT_EQ(routes::settings::_ensure_icon_png(), core::config::STATIC_DIR() / "icon.png");
}

}  // namespace
