/*
 * Tests how a G-code file is paired with a library file by name. Both names are reduced to keys,
 * and a library file is a candidate when its key occurs inside the G-code's key. A fitting pending
 * print wins outright; otherwise the candidates are sorted, the first becomes the match and the
 * next ones its alternatives. Rows are passed in as plain structs, so no database is needed.
 */
#include "core/ipc_bridge/gcode_matching.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ipc_bridge/bridge_fixture.h"
#include "support/temp_folder.h"

namespace core::ipc_bridge {
namespace {

using namespace bridge_test;
using test_support::TempFolder;

TEST(BridgeGcodeKeys, NameKeysOfGcodeAndLibraryFiles) {
    // Letters are lowercased as Unicode, not folded: ß stays ß, a final Σ becomes ς, and İ becomes
    // i plus a combining dot. Blanks, underscores, hyphens, dots, plus signs and brackets go,
    // while tabs, commas and quotes stay.
    const std::pair<const char*, const char*> normalized[] = {
        {"Benchy_V2 (Copy)", "benchyv2copy"},
        {"[Test]+Part-1.final", "testpart1final"},
        {"Zahnräder", "zahnräder"},
        {"ÄÖÜ Groß", "äöü groß"},
        {"ΣΟΦΙΑΣ", "σοφιας"},
        {"İstanbul", "i̇stanbul"},
        {"a\tb#c,d'e—f", "a\tb#c,d'e—f"},
    };
    for (const auto& [input, key] : normalized) {
        std::string expected(key);
        std::erase(expected, ' ');
        EXPECT_EQ(_normalize_stem(input), expected) << input;
    }
    // The suffixes .gcode and .gcode.3mf are cut in either case. A plain .3mf is not, so it only
    // loses its dot and Part.3mf becomes part3mf.
    const std::pair<const char*, const char*> gcode[] = {
        {"Benchy_PLA_0.2mm.gcode", "benchypla02mm"},
        {"PART.GCODE", "part"},
        {"Part.gcode.3mf", "part"},
        {"Part.3mf", "part3mf"},
        {".gcode", ""},
        {"My Part (rev B).gcode", "mypartrevb"},
    };
    for (const auto& [input, key] : gcode) EXPECT_EQ(_gcode_stem(input), key) << input;
    // Here just the last extension is cut, so Part.gcode.3mf keeps gcode. A leading dot starts no
    // extension, and a backslash separates folders too.
    const std::pair<const char*, const char*> files[] = {
        {"Benchy (2).3mf", "benchy2"},
        {"Part.gcode.3mf", "partgcode"},
        {"a.b.c", "ab"},
        {".hidden", "hidden"},
        {"name.", "name"},
        {"C:\\Models\\Gear.stl", "gear"},
        {"__.stl", ""},
        {"my-part_rev_b.stl", "mypartrevb"},
    };
    for (const auto& [input, key] : files) EXPECT_EQ(_file_stem(input), key) << input;
}

TEST(BridgeGcodeKeys, CandidateOrder) {
    auto candidate = [](std::size_t len, Json type, std::string name) {
        return MatchCandidate{0, std::move(name), std::move(type), nullptr, len};
    };
    std::vector<MatchCandidate> list = {
        candidate(8, "stl", "b.stl"),    candidate(8, "3mf", "z.3mf"),
        candidate(10, "obj", "x.obj"),   candidate(8, "stl", "Gear.stl"),
        candidate(8, "stl", "gear.stl"), candidate(8, nullptr, "a"),
        candidate(8, "f3d", "f.f3d"),    candidate(8, "zip", "0.zip")};
    // Longer keys come first, then the type decides, then the name by bytes: G sorts before b, and
    // b before g.
    std::stable_sort(list.begin(), list.end(), candidate_before);
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c.file_name);
    EXPECT_EQ(names, (std::vector<std::string>{"x.obj", "z.3mf", "Gear.stl", "b.stl", "gear.stl",
                                               "f.f3d", "0.zip", "a"}));
    EXPECT_EQ(file_type_priority("step"), file_type_priority("stp"));
}

TEST(BridgeGcodeMatch, PendingPrintsWinThenTheLongestLibraryKey) {
    // Both keys, pla and benchypla, occur in benchypla02mm. The first row wins although the second
    // key is longer.
    std::vector<PendingPrintRow> pending = {{7, 3, "pla.stl", "stl", nullptr},
                                            {8, 4, "benchypla.stl", "stl", "t.png"}};
    // By length and type the candidates are benchy (3mf, then stl), bench (obj, then f3d) and pla;
    // cubelarge and ab do not occur in benchypla02mm. Row 11 has the longest key but carries the
    // path of the G-code itself.
    std::vector<LibraryRow> library = {
        {1, "Benchy.3mf", "/lib/Benchy.3mf", "3mf", "b.png"},
        {2, "benchy.stl", "/lib/benchy.stl", "stl", nullptr},
        {3, "Bench.obj", "/lib/Bench.obj", "obj", nullptr},
        {4, "PLA.stl", "/lib/PLA.stl", "stl", nullptr},
        {5, "ab.stl", "/lib/ab.stl", "stl", nullptr},
        {6, "cube_large.stl", "/lib/cube_large.stl", "stl", nullptr},
        {9, "bench.f3d", "/lib/bench.f3d", "f3d", nullptr},
        {10, "mm.stl", "/lib/mm.stl", "stl", nullptr},
        {11, "benchypla02.step", "/g/Benchy_PLA_0.2mm.gcode", "step", nullptr},
    };
    Json by_pending = match_gcode_rows("/g/Benchy_PLA_0.2mm.gcode", pending, library);
    EXPECT_EQ(by_pending.dump(), Json({{"gcode_path", "/g/Benchy_PLA_0.2mm.gcode"},
                                       {"gcode_filename", "Benchy_PLA_0.2mm.gcode"},
                                       {"match_type", "pending"},
                                       {"file_id", 3},
                                       {"file_name", "pla.stl"},
                                       {"file_type", "stl"},
                                       {"thumbnail_path", nullptr},
                                       {"alternatives", Json::array()},
                                       {"pending_id", 7}})
                                     .dump());

    Json by_library = match_gcode_rows("/g/Benchy_PLA_0.2mm.gcode", std::nullopt, library);
    EXPECT_EQ(by_library["match_type"], "library");
    EXPECT_EQ(by_library["file_name"], "Benchy.3mf");
    EXPECT_EQ(by_library["thumbnail_path"], "b.png");
    EXPECT_FALSE(by_library.contains("pending_id"));
    std::vector<std::string> alternatives;
    for (const Json& alt : by_library["alternatives"]) alternatives.push_back(alt["file_name"]);
    // The row of the G-code file itself is never proposed; the sixth is dropped.
    EXPECT_EQ(alternatives,
              (std::vector<std::string>{"benchy.stl", "Bench.obj", "bench.f3d", "PLA.stl"}));
    EXPECT_EQ(by_library["alternatives"][0].dump(),
              "{\"file_id\":2,\"file_name\":\"benchy.stl\",\"file_type\":\"stl\",\"thumbnail_"
              "path\":null}");

    // Containment works one way: cubelarge contains cube, but cube does not contain cubelarge, so
    // nothing matches. The empty key of .gcode matches nothing either.
    Json none = match_gcode_rows("/g/cube.gcode", pending, library);
    EXPECT_EQ(none["match_type"], "none");
    EXPECT_EQ(none["file_id"], nullptr);
    EXPECT_TRUE(none["alternatives"].empty());
    EXPECT_EQ(match_gcode_rows("/g/.gcode", pending, library)["match_type"], "none");
}

TEST(BridgeGcodeMatch, ALibraryRowNamingTheSameFileThroughALinkIsSkipped) {
    TempFolder dir;
    test_support::write_file(dir.path() / "Gear.gcode", "G1");
    std::filesystem::create_symlink(dir.path() / "Gear.gcode", dir.path() / "gear_link.stl");
    std::vector<LibraryRow> library = {
        {1, "gear_link.stl", (dir.path() / "gear_link.stl").string(), "stl", nullptr},
        {2, "Gear.stl", (dir.path() / "Gear.stl").string(), "stl", nullptr}};
    // Gear.stl is never written to the folder, so a match does not need the library file on disk.
    // Its key equals the G-code's, and equal keys match.
    Json match = match_gcode_rows((dir.path() / "Gear.gcode").string(), std::nullopt, library);
    EXPECT_EQ(match["file_id"], 2);
    EXPECT_TRUE(match["alternatives"].empty());
}

}  // namespace
}  // namespace core::ipc_bridge
