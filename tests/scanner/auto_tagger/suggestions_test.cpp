/*
 * Checks how a file's row turns into suggested categories, geometry tags, reasons and a
 * confidence. Words from the name, the folders and the 3MF texts are looked up in the keyword map,
 * while the box size and the triangle count give the tags. Most cases use handwritten JSON rows
 * against the seeded categories. One test scans real files and feeds their database rows through
 * the same function. The fixture resets the cached keyword map, so each test reads the keywords of
 * its own database.
 */
#include "scanner/auto_tagger/suggestions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "scanner/auto_tagger/keyword_map.h"
#include "scanner/file_processor/file_processor_fixtures.h"
#include "scanner/log_capture.h"
#include "scanner/orchestrator/folder_scan.h"
#include "support/data_dir.h"

namespace scanner::auto_tagger {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The seeded categories with their default keywords: Mechanisch (gear,
// clip*, spring*, ...), Deko (vase, lampe, sign*, ...), Figuren (dragon,
// mini*, model*, ...), Werkzeug (wrench, zange, werkzeug, ...), Gehäuse
// (box, shell*, bin*, ...), Ersatzteile (knob, cap*, foot*, ...) and
// Prototyp (benchy, ...); * marks the weak keywords.
class SuggestionTest : public testing::Test {
  protected:
    SuggestionTest() {
        testing::internal::CaptureStderr();
        core::database::init_db();
        testing::internal::GetCapturedStderr();
        // A map cached by an earlier test may come from a database with other categories.
        reset_keyword_map_for_testing();
    }
    ~SuggestionTest() override { reset_keyword_map_for_testing(); }

    // Being a member, the folder is there before init_db runs and is removed only after the
    // destructor has reset the map.
    test_support::TempDataDir data_;
};

// The lists are compared with their order, so a change in ranking fails even when the same entries
// are found.
struct Expected {
    Strings categories;
    Strings tags;
    Strings reasons;
    double confidence;
};

// The name only labels a failure. The checks do not stop at the first difference, so one run shows
// every part of a suggestion that is off.
void expect_suggestion(const char* name, const Json& row, const Expected& expected) {
    const FileSuggestion got = suggest_for_file(row);
    EXPECT_EQ(got.categories, expected.categories) << name;
    EXPECT_EQ(got.tags, expected.tags) << name;
    EXPECT_EQ(got.reasons, expected.reasons) << name;
    // The confidence is compared exactly, so it has to equal the literal and not merely come
    // close.
    EXPECT_EQ(got.confidence, expected.confidence) << name;
}

// A strong keyword counts 1.0 and a weak one 0.5, and a category needs 1.0 to be suggested. One
// "clip" in the name gives 0.5 and nothing is suggested, while a second one in the folder makes
// 1.0 and brings in Mechanisch.
TEST_F(SuggestionTest, NamesFoldersAndTitlesGiveCategoriesReasonsAndConfidence) {
    // The confidence follows the number of signals, which are the matched categories and the
    // geometry tags: one gives 0.6, two 0.7, three 0.85 and five 0.9. A single signal drops to 0.3
    // when the only keywords found are weak, even if the signal itself is a geometry tag. Five
    // categories still give five reasons and count in full, although only three are returned.
    const struct {
        const char* name;
        // Missing members, null and empty texts add nothing. Folders may be split by either kind
        // of slash, and a trailing one does not count as a folder: "D:\Vase\Werkzeug\Zange\" gives
        // Werkzeug and Zange. Object names may come as JSON text or as a parsed list. An empty
        // name or 0 is passed over, while the name 5 ends the reading, so Knob before it counts
        // and Gear after it does not.
        Json row;
        // Categories are ranked by the number of hits and not by their weight. In "vase lampe clip
        // clip spring", Mechanisch has three hits worth 1.5 and comes before Deko with two hits
        // worth 2.0. The reason lists each word once and sorted, so the repeated clip appears a
        // single time. Words must match whole: "DrachenKopf" gives "drachen" and "kopf", and only
        // "DRACHE" in the description hits.
        Expected expected;
    } cases[] = {
        {"nothing given",
         {{"id", 1}, {"filename", nullptr}, {"directory", ""}, {"bbox_x", 0.0}},
         {{}, {}, {}, 0.0}},
        {"one strong keyword",
         {{"filename", "Benchy.stl"}},
         {{"Prototyp"}, {}, {"Prototyp: Keywords [benchy]"}, 0.6}},
        {"one weak keyword once", {{"filename", "clip.stl"}}, {{}, {}, {}, 0.0}},
        {"one weak keyword in name and folder",
         {{"filename", "Clip.stl"}, {"directory", "/home/anna/Clip"}},
         {{"Mechanisch"}, {}, {"Mechanisch: Keywords [clip]"}, 0.3}},
        {"one geometry tag alone",
         {{"filename", "teil.stl"}, {"bbox_x", 10.0}, {"bbox_y", 10.0}, {"bbox_z", 10.0}},
         {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
        {"one geometry tag beside a weak hit below the threshold",
         {{"filename", "clip.stl"}, {"bbox_x", 10}, {"bbox_y", 10}, {"bbox_z", 10}},
         {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.3}},
        {"two signals",
         {{"filename", "benchy.stl"}, {"bbox_x", 10}, {"bbox_y", 10}, {"bbox_z", 10}},
         {{"Prototyp"}, {"Miniatur"}, {"Prototyp: Keywords [benchy]", "Geometrie: Miniatur"}, 0.7}},
        {"three signals",
         {{"filename", "benchy_gear.stl"}, {"bbox_x", 10}, {"bbox_y", 10}, {"bbox_z", 10}},
         {{"Prototyp", "Mechanisch"},
          {"Miniatur"},
          {"Prototyp: Keywords [benchy]", "Mechanisch: Keywords [gear]", "Geometrie: Miniatur"},
          0.85}},
        {"five categories: three returned, five reasons",
         {{"filename", "benchy gear vase dragon wrench.stl"}},
         {{"Prototyp", "Mechanisch", "Deko"},
          {},
          {"Prototyp: Keywords [benchy]", "Mechanisch: Keywords [gear]", "Deko: Keywords [vase]",
           "Figuren: Keywords [dragon]", "Werkzeug: Keywords [wrench]"},
          0.9}},
        {"equal hits keep the order of the first hit: name before folder",
         {{"filename", "vase.stl"}, {"directory", "C:\\Teile\\gear"}},
         {{"Deko", "Mechanisch"},
          {},
          {"Deko: Keywords [vase]", "Mechanisch: Keywords [gear]"},
          0.7}},
        {"three weak hits come before two strong ones",
         {{"filename", "vase lampe clip clip spring.stl"}},
         {{"Mechanisch", "Deko"},
          {},
          {"Mechanisch: Keywords [clip, spring]", "Deko: Keywords [lampe, vase]"},
          0.7}},
        {"only the last two folders count",
         {{"filename", "x.stl"}, {"directory", "D:\\Vase\\Werkzeug\\Zange\\"}},
         {{"Werkzeug"}, {}, {"Werkzeug: Keywords [werkzeug, zange]"}, 0.6}},
        {"a single folder counts",
         {{"filename", "x.stl"}, {"directory", "Vase"}},
         {{"Deko"}, {}, {"Deko: Keywords [vase]"}, 0.6}},
        {"reason words distinct and sorted",
         {{"filename", "Zahnrad gear GEAR.stl"}},
         {{"Mechanisch"}, {}, {"Mechanisch: Keywords [gear, zahnrad]"}, 0.6}},
        {"umlaut folder and camel case title",
         {{"filename", "a.3mf"},
          {"directory", "/m/Geh\u00e4use"},
          {"tmf_title", "DrachenKopf"},
          {"tmf_description", "Ein DRACHE f\u00fcr Kinder"}},
         {{"Figuren"}, {}, {"Figuren: Keywords [drache]"}, 0.6}},
        {"object names until a name that is not a text",
         {{"filename", "a.3mf"},
          {"tmf_objects", R"([{"name": "Vase"}, {"name": ""}, {"name": 0}, {"name": "Knob"},)"
                          R"( {"name": 5}, {"name": "Gear"}])"}},
         {{"Deko", "Ersatzteile"},
          {},
          {"Deko: Keywords [vase]", "Ersatzteile: Keywords [knob]"},
          0.7}},
        {"object list already parsed",
         {{"filename", "a.3mf"}, {"tmf_objects", Json::array({{{"name", "Benchy"}}})}},
         {{"Prototyp"}, {}, {"Prototyp: Keywords [benchy]"}, 0.6}},
        {"object list that is not JSON",
         {{"filename", "gear.3mf"}, {"tmf_title", "Vase"}, {"tmf_objects", "[{\"name\": "}},
         {{"Mechanisch", "Deko"},
          {},
          {"Mechanisch: Keywords [gear]", "Deko: Keywords [vase]"},
          0.7}},
        {"object list that is an object",
         {{"filename", "gear.3mf"}, {"tmf_objects", R"({"name": "Vase"})"}},
         {{"Mechanisch"}, {}, {"Mechanisch: Keywords [gear]"}, 0.6}},
        {"object list null or empty",
         {{"filename", "gear.3mf"}, {"tmf_objects", "[]"}},
         {{"Mechanisch"}, {}, {"Mechanisch: Keywords [gear]"}, 0.6}},
    };
    for (const auto& c : cases) expect_suggestion(c.name, c.row, c.expected);
}

// The whole list behind the first three, in the same order and by the same
// threshold: weak hits below 1.0 stay out.
TEST_F(SuggestionTest, MatchingCategoriesHaveNoCutToThree) {
    const struct {
        const char* filename;
        Strings categories;
    } cases[] = {
        {"benchy gear vase dragon wrench.stl",
         {"Prototyp", "Mechanisch", "Deko", "Figuren", "Werkzeug"}},
        {"vase lampe clip clip spring.stl", {"Mechanisch", "Deko"}},
        {"clip vase.stl", {"Deko"}},
        {"teil.stl", {}},
    };
    for (const auto& c : cases) {
        const Json row{{"filename", c.filename}};
        EXPECT_EQ(matching_categories(row), c.categories) << c.filename;
        // The minimum keeps the end iterator inside lists that are shorter than three.
        const Strings first_three(
            c.categories.begin(),
            c.categories.begin() + std::min<std::size_t>(3, c.categories.size()));
        EXPECT_EQ(suggest_for_file(row).categories, first_three) << c.filename;
    }
}

TEST(ClassifyGeometry, SizeFlatAndComplexTestsAreStrict) {
    // The largest side decides between Miniatur below 30 and Gross above 200, so 29.9 is tagged
    // and exactly 30 or 200 is not. Flach needs a height below 10 and a wide enough base: 60 x 1 x
    // 0 has it, 50 x 50 x 1 does not. Komplex starts at 100001 triangles. A model without any size
    // gets no tag at all, not even Komplex for its 500000 triangles.
    const struct {
        double x, y, z, triangles;
        Strings tags;
    } cases[] = {
        {0, 0, 0, 500000, {}},
        {29.9, 1, 1, 0, {"Miniatur"}},
        {30, 1, 1, 0, {}},
        {200, 1, 12, 0, {}},
        {200.1, 1, 12, 0, {"Gross"}},
        {200.1, 60, 9.9, 0, {"Gross", "Flach"}},
        {60, 1, 0, 0, {"Flach"}},
        {60, 1, 10, 0, {}},
        {50, 50, 1, 0, {}},
        {20, 20, 5, 0, {"Miniatur"}},
        {10, 10, 10, 100000, {"Miniatur"}},
        {10, 10, 10, 100001, {"Miniatur", "Komplex"}},
        {300, 300, 5, 2000000, {"Gross", "Flach", "Komplex"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_classify_geometry(c.x, c.y, c.z, c.triangles), c.tags)
            << c.x << " x " << c.y << " x " << c.z << ", " << c.triangles;
    }
}

// The real files of the test data, scanned by the real scan with the real
// renderers; their rows read as the auto-tag routes read them.
TEST_F(SuggestionTest, RealFilesGetTheirSuggestionsFromTheirScannedRows) {
    // Must be in place before the scan, which takes the sizes and triangle counts from these
    // programs.
    file_processor_fixtures::RendererFolder renderers{BRIMLOW_APP_DIR};
    scanner_test::LogCapture log;
    test_support::TempFolder temp;
    // The last two folder names count: the temporary folder's own must not.
    const fs::path library = temp / "Modelle" / "Teile";
    fs::create_directories(library);
    // The files are copied so that the scan runs on the temporary folder and not on the test data
    // itself.
    for (const auto& entry : fs::directory_iterator(fs::path(BRIMLOW_TEST_DATA) / "real")) {
        fs::copy_file(entry.path(), library / entry.path().filename());
    }
    orchestrator::scan_folder(library.string(), core::config::DB_PATH().string(),
                              core::config::THUMB_DIR().string());

    std::map<std::string, FileSuggestion> suggestions;
    core::database::db_session([&](core::database::Connection& conn) {
        for (const auto& row : conn.execute(
                 "SELECT id, filename, directory, file_type, bbox_x, bbox_y, bbox_z, "
                 "triangle_count, tmf_title, tmf_description, tmf_objects FROM stl_files")) {
            // The file name can serve as the key because all files were copied into one folder.
            suggestions[row["filename"].as_text()] = suggest_for_file(row.to_json());
        }
    });
    // Only "box" is a keyword here, so box.stl has two signals and 0.7. The other small models
    // have their geometry tag alone and get 0.6, and the bunny gets nothing.
    const std::map<std::string, Expected> expected = {
        {"bunny.stl", {{}, {}, {}, 0.0}},
        {"torus.stl", {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
        {"torus_ascii.stl", {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
        {"M3_hex_nut.stl", {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
        {"pyramid.stl", {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
        {"box.stl",
         {{"Geh\u00e4use"},
          {"Miniatur"},
          {"Geh\u00e4use: Keywords [box]", "Geometrie: Miniatur"},
          0.7}},
        {"hex_nut.obj", {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
        {"torus_and_nut.3mf", {{}, {"Miniatur"}, {"Geometrie: Miniatur"}, 0.6}},
    };
    // Equal sizes together with the lookups below prove that both maps hold the same files. The
    // log lines in the message show why a file may be absent.
    ASSERT_EQ(suggestions.size(), expected.size()) << testing::PrintToString(log.lines());
    for (const auto& [file, want] : expected) {
        // Stops here because at() would throw for a missing file.
        ASSERT_TRUE(suggestions.contains(file)) << file;
        const FileSuggestion& got = suggestions.at(file);
        EXPECT_EQ(got.categories, want.categories) << file;
        EXPECT_EQ(got.tags, want.tags) << file;
        EXPECT_EQ(got.reasons, want.reasons) << file;
        EXPECT_EQ(got.confidence, want.confidence) << file;
    }
}

TEST(SuggestionJson, MembersInTheirOrder) {
    const FileSuggestion suggestion{
        {"Deko"}, {"Flach"}, {"Deko: Keywords [vase]", "Geometrie: Flach"}, 0.7};
    // The text is compared, so the order of the members and the short form 0.7 both count.
    EXPECT_EQ(to_json(suggestion).dump(),
              R"({"categories":["Deko"],"tags":["Flach"],"reasons":["Deko: Keywords [vase]",)"
              R"("Geometrie: Flach"],"confidence":0.7})");
}

}  // namespace
}  // namespace scanner::auto_tagger
