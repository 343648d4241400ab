/*
 * Checks how G-code files and library models are paired by name, and how a path is assigned to its
 * library folder. Most tests add rows through the fixture, ask a suggestion route and compare the
 * answer, where order matters as much as content. Both directions rest on the same rule: the
 * model's normalised stem must occur inside the G-code file's normalised stem. The stem and folder
 * functions are also called directly, with tables of cases.
 */
#include "routes/gcode_watch/matching.h"

#include <gtest/gtest.h>

#include "core/ipc_bridge/gcode_matching.h"
#include "routes/gcode_watch/gcode_watch_fixture.h"

namespace gcode_watch_test {
namespace {

using routes::gcode_watch::_get_library_folder_for_path;
using routes::gcode_watch::_normalize;
using test_support::execute;
using Matching = GcodeWatchRoutes;

// Keeps the order of the answer, so comparing the result checks the ranking as well as the
// selection.
std::vector<std::string> names_of(const Json& entries) {
    std::vector<std::string> names;
    for (const Json& entry : entries) names.push_back(entry["filename"].get<std::string>());
    return names;
}

TEST(GcodeNames, NormalisedStems) {
    struct Case {
        const char* name;
        bool gcode;
        const char* stem;
    };
    // A G-code stem loses .gcode or .gcode.3mf in either letter case, but a plain .3mf is kept and
    // only its dot goes, so part.3mf gives part3mf. A comma is not a separator and stays.
    const Case cases[] = {
        {"Benchy_PLA_0.2mm.gcode.3mf", true, "benchypla02mm"},
        {"BENCHY.GCODE", true, "benchy"},
        {"part.3mf", true, "part3mf"},
        {"Benchy_V2 (PLA).3mf", false, "benchyv2pla"},
        {"Cube Holder.3mf", false, "cubeholder"},
        {"Model, Copy.3mf", false, "model,copy"},
        {"A1.3mf", false, "a1"},
        {"ÄRGER [Groß]+Teil.3mf", false, "ärgergroßteil"},
    };
    for (const Case& c : cases) {
        const std::string stem =
            c.gcode ? core::ipc_bridge::_gcode_stem(c.name) : core::ipc_bridge::_file_stem(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
    }
    // Separators are dropped rather than replaced, while the tab and the apostrophe are not among
    // them and survive.
    EXPECT_EQ(_normalize("A+B-C_D E.F(G)H[I]J\tK'L"), "abcdefghij\tk'l");
    EXPECT_EQ(_normalize("ΣΑΣ"), "σας");  // Unicode lower-casing with the final sigma
}

// The G-code stem is cubeholder, which contains cubeholder (10 letters), holder (6) and cube (4),
// hence the order. The STL and the hidden row would match by name and are left out by type and by
// flag.
TEST_F(Matching, ModelsForAGcodeFileLongestStemFirst) {
    const auto gcode = add_file("/out/Cube_Holder.gcode.3mf", "gcode");
    add_file("/lib/Cube.3mf", "3mf");
    add_file("/lib/Holder.3mf", "3mf");
    const auto both = add_file("/lib/Cube Holder.3mf", "3mf", "2026-01-01T00:00:00");
    add_file("/lib/A1.3mf", "3mf");
    add_file("/lib/Cube.stl", "stl");
    add_file("/lib/hidden/Cube Holder.3mf", "3mf", {}, 1);
    const Json answer = client().get("/api/gcode/suggest-models/" + std::to_string(gcode)).json();
    EXPECT_EQ(names_of(answer),
              (std::vector<std::string>{"Cube Holder.3mf", "Holder.3mf", "Cube.3mf"}));
    // Comparing the dumped text also pins the order of the members, which differs from that of the
    // opposite route.
    EXPECT_EQ(answer[0].dump(), R"({"file_id":)" + std::to_string(both) +
                                    R"(,"filename":"Cube Holder.3mf","filesize":7,)"
                                    R"("file_modified_at":"2026-01-01T00:00:00","file_type":"3mf",)"
                                    R"("thumbnail_path":"Cube Holder_t.png"})");
}

TEST_F(Matching, AtMostTenModelsAndThreeGcodeFiles) {
    const auto gcode = add_file("/out/abcdefghijklmnop.gcode", "gcode");
    // Twelve prefixes of 3 to 14 letters all occur in the G-code stem. Longest first, the ten kept
    // have 14 down to 5 letters, so abcde comes last and the two shortest drop out.
    for (int length = 3; length <= 14; ++length) {
        add_file("/lib/" + std::string("abcdefghijklmnop").substr(0, length) + ".3mf", "3mf");
    }
    const Json models = client().get("/api/gcode/suggest-models/" + std::to_string(gcode)).json();
    ASSERT_EQ(models.size(), 10u);
    EXPECT_EQ(models[0]["filename"], "abcdefghijklmn.3mf");
    EXPECT_EQ(models[9]["filename"], "abcde.3mf");

    const auto model = add_file("/lib/Nut.3mf", "3mf");
    // Here the newest file comes first: May, April, March. The undated nut_a and nut_d rank behind
    // these and miss the limit of three. The hidden nut_f has the latest date, so it would lead
    // the list if hidden rows were not filtered.
    add_file("/out/nut_a.gcode", "gcode", {});
    add_file("/out/nut_b.gcode", "gcode", "2026-03-01T00:00:00");
    const auto newest = add_file("/out/NUT_c.gcode.3mf", "gcode", "2026-05-01T00:00:00");
    add_file("/out/nut_d.gcode", "gcode", "");
    add_file("/out/nut_e.gcode", "gcode", "2026-04-01T00:00:00");
    add_file("/out/nut_f.gcode", "gcode", "2027-01-01T00:00:00", 1);
    const Json files = client().get("/api/gcode/suggest-for-model/" + std::to_string(model)).json();
    EXPECT_EQ(names_of(files),
              (std::vector<std::string>{"NUT_c.gcode.3mf", "nut_e.gcode", "nut_b.gcode"}));
    EXPECT_EQ(files[0].dump(),
              R"({"file_id":)" + std::to_string(newest) +
                  R"(,"filename":"NUT_c.gcode.3mf","filesize":7,)"
                  R"("thumbnail_path":"NUT_c.gcode_t.png",)"
                  R"("file_modified_at":"2026-05-01T00:00:00","file_type":"gcode"})");
}

TEST_F(Matching, ShortStemsWrongTypesAndMissingRows) {
    // The stem a1 does occur in a1plate, so the empty answer comes from its length. Three letters
    // are enough, as Nut shows in the test above.
    const auto short_model = add_file("/lib/A1.3mf", "3mf");
    add_file("/out/A1_plate.gcode", "gcode");
    const auto gcode = add_file("/out/x.gcode", "gcode");
    EXPECT_EQ(client().get("/api/gcode/suggest-for-model/" + std::to_string(short_model)).body,
              "[]");
    struct Case {
        std::string target;
        const char* detail;
    };
    // A row of the wrong type gets the same 404 as an id without a row.
    const Case cases[] = {
        {"/api/gcode/suggest-models/" + std::to_string(short_model), "GCode-Datei nicht gefunden"},
        {"/api/gcode/suggest-models/999", "GCode-Datei nicht gefunden"},
        {"/api/gcode/suggest-for-model/" + std::to_string(gcode),
         "Modell nicht gefunden oder kein 3MF"},
        {"/api/gcode/suggest-for-model/999", "Modell nicht gefunden oder kein 3MF"},
    };
    for (const Case& c : cases) {
        const auto answer = client().get(c.target);
        EXPECT_EQ(answer.status, 404) << c.target;
        EXPECT_EQ(answer.json()["detail"], c.detail) << c.target;
    }
    EXPECT_EQ(client().get("/api/gcode/suggest-models/abc").status, 422);
}

TEST_F(Matching, LibraryFolderOfAPath) {
    execute(
        "INSERT INTO library_folders (dirpath, name, added_at) VALUES ('/data/Models', 'a', ''), "
        "('/data/Models/Sub', 'b', ''), ('/data/Trailing/', 'c', ''), ('', 'd', '')");
    struct Case {
        const char* path;
        const char* folder;
    };
    // The deepest folder wins, and a folder contains itself. A match must end at a path separator,
    // so ModelsArchive is not inside Models, and letter case counts. The folder comes back as
    // stored, with its trailing slash.
    const Case cases[] = {
        {"/data/Models/Sub/a.gcode", "/data/Models/Sub"},
        {"/data/Models/a.gcode", "/data/Models"},
        {"/data/Models", "/data/Models"},
        {"/data/ModelsArchive/a.gcode", ""},
        {"/data/models/a.gcode", ""},
        {"/data/Trailing/a.gcode", "/data/Trailing/"},
        {"/elsewhere/a.gcode", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_get_library_folder_for_path(c.path), c.folder) << c.path;
    }
}

}  // namespace
}  // namespace gcode_watch_test
