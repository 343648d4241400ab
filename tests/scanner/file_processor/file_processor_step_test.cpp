/*
 * Follows a STEP file on its way to a PNG: a plugin tessellates it, polyrender draws the result,
 * and _generate_step_thumbnail joins the two. The tests take away or break one stage at a time and
 * check the log line, the state of the thumbnail file and that no temporary files remain. Plugin
 * folder and renderer discovery are settings for the whole process, so TearDown puts them back
 * after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/file_processor/file_processor_fixtures.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::file_processor;
using namespace file_processor_fixtures;
using nlohmann::ordered_json;
using testing::ElementsAre;

const std::string kStepHash = "fedcba9876543210fedcba9876543210";

// A small STEP file: a 20 x 10 x 5 block's corner points.
std::string step_text(const std::string& extra = "") {
    // The extra text lands in the DATA section and has to bring its own line break. It also steers
    // the fake plugin: FAIL_TESSELLATION gives exit code 7, NO_OBJ exit code 0 without a result.
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('block'),'2;1');\nENDSEC;\nDATA;\n"
           "#1=CARTESIAN_POINT('',(0.,0.,0.));\n"
           "#2=CARTESIAN_POINT('',(20.,10.,5.));\n"
           "#3=CARTESIAN_POINT('',(20.,0.,5.));\n" +
           extra + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// Temporary files this process's STEP runs may leave in its private folder.
std::vector<fs::path> leftovers() {
    // Other files may live in the private folder, so only names with the two prefixes count. An
    // empty list means that intermediate files and staged inputs were cleaned up.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(platform::private_temp_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("brml_step_") || name.starts_with("brml_in_"))
            found.push_back(entry.path());
    }
    return found;
}

class StepThumbnailTest : public testing::Test {
  protected:
    // The absent case points at a folder that is not created, so the result does not depend on
    // what is installed.
    void use_plugin(bool present) {
        set_step_plugin_dir_for_testing(present ? fs::path(BRIMLOW_FAKE_STEP_PLUGIN_DIR)
                                                : folder / "no_plugin");
    }
    // Runs after a failed ASSERT too, so one test's plugin folder and renderer list do not reach
    // the next.
    void TearDown() override {
        set_step_plugin_dir_for_testing(std::nullopt);
        scanner::renderer::reset_discovery();
    }

    test_support::TempFolder folder;
    LogCapture log;
};

TEST_F(StepThumbnailTest, PluginFolderIsInsideTheApplicationFolder) {
    set_step_plugin_dir_for_testing(std::nullopt);
    EXPECT_EQ(step_plugin_dir(), platform::program_dir() / "plugins" / "step" / "libs");
}

TEST_F(StepThumbnailTest, WithoutThePluginTheFileIsIndexedWithoutThumbnail) {
    use_plugin(false);
    write_file(folder / "Model.STP", step_text());
    const process_result result =
        _process_one_file((folder / "Model.STP").string(), kStepHash, folder.path().string());

    const ordered_json zeros = ordered_json::array({0, 0, 0});
    // An absent plugin is no error: the record is complete with zero geometry, and file_type stays
    // stp, not step. geometry_parsed is 1 although nothing was measured.
    EXPECT_EQ(result.meta, (ordered_json{{"triangle_count", 0},
                                         {"vertex_count", 0},
                                         {"bbox", zeros},
                                         {"center", zeros},
                                         {"is_binary", true},
                                         {"file_type", "stp"},
                                         {"object_count", 1},
                                         {"objects", ordered_json::array()},
                                         {"profiles", ordered_json::array()},
                                         {"title", ""},
                                         {"author", ""},
                                         {"description", ""},
                                         {"geometry_parsed", 1}}));
    EXPECT_EQ(result.thumb_name, std::nullopt);
    EXPECT_TRUE(result.is_3mf);
    // The order matters: first the reason why no tessellation is possible, then the dispatcher's
    // line naming the file.
    EXPECT_THAT(
        log.lines(),
        ElementsAre("  │ STEP: Tessellierungsmodul nicht verfügbar (kein Thumbnail möglich)",
                    "  │ STEP: Model.STP — kein Thumbnail (Tessellierungsmodul fehlt?)"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StepThumbnailTest, PluginAndPolyrenderMakeTheThumbnail) {
    use_plugin(true);
    scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    write_file(folder / "block.step", step_text());
    const process_result result =
        _process_one_file((folder / "block.step").string(), kStepHash, folder.path().string());

    EXPECT_EQ(result.meta["file_type"], "step");
    ASSERT_EQ(result.thumb_name, "block_" + kStepHash + ".png");
    EXPECT_TRUE(is_png(read_file(folder / *result.thumb_name)));
    EXPECT_THAT(log.lines(), ElementsAre("  │ STEP: block.step — Thumbnail generiert"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StepThumbnailTest, FailuresLeaveNoTemporaryFileBehind) {
    use_plugin(true);
    scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    struct Case {
        const char* name;
        std::string content;
        const char* line;
    };
    // An exit code of 0 is not enough: silent.step ends with rc=0 but yields no OBJ and still
    // counts as a failed tessellation. For the name with the tab, the check for leftovers covers
    // the staged link as well.
    const std::vector<Case> cases = {
        {"fails.step", step_text("FAIL_TESSELLATION\n"),
         "  │ STEP: Tessellation fehlgeschlagen (rc=7)"},
        {"silent.step", step_text("NO_OBJ\n"), "  │ STEP: Tessellation fehlgeschlagen (rc=0)"},
        // A control character in the name: the plugin reads a staged link.
        {"tab\tname.stp", step_text("FAIL_TESSELLATION\n"),
         "  │ STEP: Tessellation fehlgeschlagen (rc=7)"},
    };
    for (const auto& c : cases) {
        write_file(folder / c.name, c.content);
        const fs::path thumb = folder / "thumb.png";
        EXPECT_FALSE(_generate_step_thumbnail(folder / c.name, thumb)) << c.name;
        EXPECT_FALSE(fs::exists(thumb)) << c.name;
        EXPECT_EQ(log.lines().back(), c.line) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

TEST_F(StepThumbnailTest, FailedRenderLeavesTheThumbnailUntouched) {
    use_plugin(true);
    write_file(folder / "block.step", step_text());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exit 3", "  │ STEP: polyrender Render fehlgeschlagen (rc=3)"},
        {"exit 0", "  │ STEP: polyrender Render fehlgeschlagen (rc=0)"},  // no picture written
    };
    for (const auto& [script, line] : cases) {
        write_script(folder / "bin" / "polyrender", script);
        // Discovery is reset after the script is written, so each round searches with its own
        // polyrender already in place.
        scanner::renderer::reset_discovery(std::vector<fs::path>{folder / "bin"});
        write_file(folder / "thumb.png", "old thumbnail");
        EXPECT_FALSE(_generate_step_thumbnail(folder / "block.step", folder / "thumb.png"));
        EXPECT_EQ(log.lines().back(), line);
        // The thumbnail of an earlier run survives both failures, so it may only be replaced once
        // a new picture exists.
        EXPECT_EQ(read_file(folder / "thumb.png"), "old thumbnail");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(StepThumbnailTest, WithoutPolyrenderNothingIsStaged) {
    use_plugin(true);
    scanner::renderer::reset_discovery(std::vector<fs::path>{folder / "empty"});
    write_file(folder / "tab\tname.step", step_text());
    EXPECT_FALSE(_generate_step_thumbnail(folder / "tab\tname.step", folder / "thumb.png"));
    // The absence of polyrender gets a line of its own and ends the attempt. The dispatcher's line
    // does not follow, because _generate_step_thumbnail is called directly. The tab matters since
    // such a name would need a staged link.
    EXPECT_THAT(log.lines(),
                ElementsAre("  │ STEP: polyrender nicht gefunden (kein Thumbnail möglich)"));
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
