/*
 * Tests how the renderer programs are located, remembered and checked. A lookup walks a folder
 * list and its result stays cached, hits and misses alike, so a test that adds a program after a
 * lookup must call reset_discovery before it can be seen. The fixture points the list at an empty
 * folder, into which fake() writes scripts. On top of the lookup, the tests cover the error frame
 * for missing programs and the smoke test that runs trirender.
 */
#include "scanner/renderer/program_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/renderer/renderer_fixture.h"

namespace {

using namespace scanner::renderer;
using namespace renderer_test;
using test_support::TempFolder;
using test_support::write_script;
using testing::StartsWith;

// Prints the title on stderr and exits with 1, as a call without arguments is expected to do; the
// status is no sign of a fault here.
constexpr const char* kUsage = "echo 'STL Thumbnail Renderer - usage' >&2; exit 1";
constexpr const char* kLumUsage = "echo 'lumrender --render-3mf OUT SIZE' >&2; exit 1";

TEST(RendererSearchFolders, ProgramFolderThenBinThenAbsolutePathEntries) {
    // Of the five PATH entries only the two absolute ones stay: the empty one, relative/dir and
    // the dot would depend on the current folder.
    EXPECT_EQ(renderer_search_folders("/opt/app", "/usr/bin::relative/dir:.:/bin"),
              (std::vector<fs::path>{"/opt/app", "/opt/app/bin", "/usr/bin", "/bin"}));
    EXPECT_EQ(renderer_search_folders("/opt/app", ""),
              (std::vector<fs::path>{"/opt/app", "/opt/app/bin"}));
}

TEST_F(RendererTest, FinderTakesTheFirstFolderHoldingAnExecutableFile) {
    fs::create_directories(path("a/trirender"));        // a folder is not the program
    write_file(path("b/trirender"), "not executable");  // nor a plain file
    write_script(path("c/trirender"), kUsage);
    write_script(path("d/trirender"), kUsage);
    reset_discovery(std::vector<fs::path>{path("a"), path("b"), path("c"), path("d")});
    // a and b are passed over without ending the search, and c wins over d by order alone.
    EXPECT_EQ(_find_native_renderer(), path("c/trirender"));
    EXPECT_TRUE(has_native_renderer());
}

TEST_F(RendererTest, SearchIsMadeOncePerProcessUntilReset) {
    EXPECT_EQ(_find_native_renderer(), std::nullopt);
    fake("trirender", kUsage);
    EXPECT_EQ(_find_native_renderer(), std::nullopt);  // the miss is cached
    EXPECT_FALSE(has_native_renderer());
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_EQ(_find_native_renderer(), programs() / "trirender");
}

TEST_F(RendererTest, ThreemfBinaryFallsBackToTrirender) {
    fake("trirender", kUsage);
    EXPECT_EQ(_find_3mf_binary(), programs() / "trirender");
    EXPECT_FALSE(_has_render_3mf_support());
    // The earlier lookup has already settled on trirender, so this script changes nothing until
    // the reset.
    fake("lumrender", kLumUsage);
    EXPECT_FALSE(_has_render_3mf_support());  // decided once per process
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_EQ(_find_3mf_binary(), programs() / "lumrender");
    EXPECT_TRUE(_has_render_3mf_support());
}

TEST_F(RendererTest, RequireNativeRenderersNamesTheMissingOnesInTheFrame) {
    struct Case {
        std::vector<std::string> present;
        std::string title;
    };
    const std::string pad23(23, ' ');
    // The joined names are padded to 32 columns: 9 + 23 for lumrender, 22 + 10 for two names. All
    // three take 34 and get no padding.
    const std::vector<Case> cases = {
        {{"trirender", "polyrender"}, "  ║  FEHLER: Renderer fehlt — lumrender" + pad23 + "║"},
        {{}, "  ║  FEHLER: Renderer fehlt — trirender + lumrender + polyrender║"},
        {{"lumrender"},
         "  ║  FEHLER: Renderer fehlt — trirender + polyrender" + std::string(10, ' ') + "║"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the programs of the case before out of the search.
        TempFolder folder;
        for (const auto& name : c.present) write_script(folder.path() / name, kUsage);
        reset_discovery(std::vector<fs::path>{folder.path()});
        try {
            require_native_renderers();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            std::vector<std::string> lines;
            std::istringstream text(e.what());
            for (std::string line; std::getline(text, line);) lines.push_back(line);
            std::string border;
            // The border sign takes several bytes in UTF-8, so a string fill constructor, which
            // repeats one char, cannot build it.
            for (int i = 0; i < 62; ++i) border += "═";
            // The message starts with a line break, hence the empty first line; the break at its
            // end adds no seventeenth. The ASSERT guards the indexing below.
            ASSERT_EQ(lines.size(), 16u);
            EXPECT_EQ(lines[0], "");
            EXPECT_EQ(lines[1], "  ╔" + border + "╗");
            EXPECT_EQ(lines[2], c.title);
            EXPECT_EQ(lines[3], "  ╠" + border + "╣");
            EXPECT_EQ(lines[4], "  ║  Brimlow benötigt die kompilierten Renderer-Programme." +
                                    std::string(5, ' ') + "║");
            EXPECT_EQ(lines[6], "  ║" + std::string(60, ' ') + "║");
            EXPECT_EQ(lines[15], "  ╚" + border + "╝");
            EXPECT_EQ(std::string(e.what()).back(), '\n');
        }
    }
    for (const char* name : {"trirender", "lumrender", "polyrender"}) fake(name, kUsage);
    reset_discovery(std::vector<fs::path>{programs()});
    EXPECT_NO_THROW(require_native_renderers());
}

TEST_F(RendererTest, SmokeTestReadsTheUsageTitle) {
    struct Case {
        const char* script;
        bool ok;
        std::string message;  // prefix of the message
    };
    // The title decides, not the exit status: the usage script passes with exit 1 while a silent
    // exit 0 fails.
    const std::vector<Case> cases = {
        {kUsage, true, "OK ("},
        {"exit 0", false, "Unerwartete Ausgabe (exit=0)"},
        {"echo something else; exit 4", false, "Unerwartete Ausgabe (exit=4)"},
        {kHang, false, "ProcessTimeout: "},
    };
    EXPECT_EQ(_test_native_renderer(), std::make_pair(false, std::string("Binary nicht gefunden")));
    for (const Case& c : cases) {
        fake("trirender", c.script);
        reset_discovery(std::vector<fs::path>{programs()});
        // Only the hanging one meets its time-out; the others end in time on
        // a busy machine too.
        const auto [ok, message] =
            _test_native_renderer(std::string_view(c.script) == kHang ? 0.5 : 60);
        EXPECT_EQ(ok, c.ok) << c.script;
        EXPECT_THAT(message, StartsWith(c.message)) << c.script;
    }
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(RendererTest, RealProgramsAreFoundAndPassTheSmokeTest) {
    use_real_renderers();
    EXPECT_EQ(_find_obj_renderer(), fs::path(BRIMLOW_APP_DIR) / "polyrender");
    EXPECT_EQ(
        _test_native_renderer(),
        std::make_pair(true, "OK (" + (fs::path(BRIMLOW_APP_DIR) / "trirender").string() + ")"));
}

}  // namespace
