/*
 * Checks what the parser takes out of a 3MF archive: metadata, model XML, pictures, slicer
 * settings and print data. A typical test writes a small ZIP file into a temporary folder, parses
 * it with _parse_3mf_metadata_only and compares the returned struct. The parser reports trouble in
 * printed lines, so the fixture captures them and tests also check how many appear. Damaged and
 * forged archives are built from raw member records that are altered before writing. The two flags
 * after the path restrict the work to the XML or to the images.
 */
#include "scanner/threemf/tmf_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "scanner/log_capture.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace scanner::threemf {
namespace {

using test_support::TempFolder;
using zip_fixture::Member;

// Starts with a UTF-8 byte-order mark and has namespace declarations and prefixed attributes, so
// one document covers everything the parser strips.
const std::string kMainModel =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\" "
    "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
    "xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\">\n"
    " <metadata name=\"Title\">Gear</metadata>\n"
    " <metadata name=\"Designer\">Ann</metadata>\n"
    " <metadata name=\"Description\">A gear</metadata>\n"
    " <resources><object id=\"1\" p:UUID=\"u1\"><components>"
    "<component p:path=\"/3D/Objects/object_1.model\" objectid=\"1\"/></components></object>"
    "</resources>\n <build><item objectid=\"1\"/></build>\n</model>";
// The same document as the parser must return it: without the byte-order mark, the xmlns
// declarations and the prefixes, but with line breaks and indentation untouched. A change to one
// of the two constants needs the same change in the other.
const std::string kMainModelStripped =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\">\n"
    " <metadata name=\"Title\">Gear</metadata>\n"
    " <metadata name=\"Designer\">Ann</metadata>\n"
    " <metadata name=\"Description\">A gear</metadata>\n"
    " <resources><object id=\"1\" UUID=\"u1\"><components>"
    "<component path=\"/3D/Objects/object_1.model\" objectid=\"1\"/></components></object>"
    "</resources>\n <build><item objectid=\"1\"/></build>\n</model>";
// Here the elements carry prefixes, in start and end tags alike. Its Title must not replace the
// one from the main document.
const std::string kObjectModel =
    "<model xmlns:m=\"urn:m\"><metadata name=\"Title\">Not this</metadata><resources><m:object "
    "id=\"1\">"
    "<m:mesh><m:vertices><m:vertex x=\"0\" y=\"0\" z=\"0\"/></m:vertices></m:mesh></m:object>"
    "</resources></model>";
const std::string kObjectModelStripped =
    "<model><metadata name=\"Title\">Not this</metadata><resources><object id=\"1\">"
    "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/></vertices></mesh></object>"
    "</resources></model>";

// The lines the parser prints, captured for one test.
class TmfParser : public testing::Test {
  protected:
    std::vector<std::string> lines() const { return log_.lines(); }

    // Every call writes a new file, model0.3mf, model1.3mf and so on, so a test can build several
    // archives without overwriting one. The order of the members matters to tests that depend on
    // archive order.
    std::filesystem::path archive(const std::vector<Member>& members) {
        const auto path = dir_ / ("model" + std::to_string(count_++) + ".3mf");
        zip_fixture::write_zip(path, members);
        return path;
    }

    TempFolder dir_;
    int count_ = 0;
    scanner_test::LogCapture log_;
};

std::vector<std::string> names_of(const std::vector<model_picture>& pictures) {
    std::vector<std::string> names;
    for (const auto& p : pictures) names.push_back(p.name);
    return names;
}

// Uses a stored sample file, not a generated archive. The empty author and the missing pictures,
// settings and print data are the expected results for it, and their absence prints nothing.
TEST_F(TmfParser, RealSlicerArchive) {
    const auto meta =
        _parse_3mf_metadata_only(std::string(BRIMLOW_TEST_DATA) + "/real/torus_and_nut.3mf");
    EXPECT_EQ(meta.file_type, "3mf");
    EXPECT_EQ(meta.is_binary, 1);
    EXPECT_EQ(meta.title, "torus_and_nut");
    EXPECT_EQ(meta.author, "");
    EXPECT_EQ(meta.description, "torus_and_nut");
    EXPECT_TRUE(meta.profiles.empty());
    EXPECT_FALSE(meta.thumbnail_data);
    EXPECT_FALSE(meta.slicer_thumbnail);
    EXPECT_TRUE(meta.model_pictures.empty());
    EXPECT_FALSE(meta.print_data);
    ASSERT_EQ(meta.xml_chunks.size(), 1u);
    // Only names lose their prefix: the "slic3rpe:" inside the attribute value stays.
    EXPECT_TRUE(meta.xml_chunks[0].starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" lang=\"en-US\">\n"
        " <metadata name=\"slic3rpe:Version3mf\">1</metadata>\n"))
        << meta.xml_chunks[0].substr(0, 200);
    EXPECT_EQ(meta.xml_chunks[0].find("xmlns"), std::string::npos);
    EXPECT_TRUE(lines().empty());
}

TEST_F(TmfParser, ModelDocumentsGiveChunksInNameOrderAndTheMainOneGivesMetadata) {
    // The members are deliberately out of name order. The main document is spelled 3DModel.model
    // here and 3dmodel.model in other tests; both are recognised.
    const auto path = archive({
        {"3D/Objects/object_1.model", kObjectModel},
        {"3D/3DModel.model", kMainModel},
        {"3D/Other/no_geometry.model", "<model><metadata name=\"Title\">x</metadata></model>"},
        {"3D/Objects/broken.model", "<model><build></model>"},
        {"3D/Objects/invalid_utf8.model", "<build a=\"\xFF\"/>"},
    });
    const auto meta = _parse_3mf_metadata_only(path);
    EXPECT_EQ(meta.title, "Gear");
    EXPECT_EQ(meta.author, "Ann");
    EXPECT_EQ(meta.description, "A gear");
    // By name, 3D/3DModel.model comes first, then broken, invalid_utf8 and object_1 below
    // 3D/Objects. The document with metadata alone gives no chunk. XML that is not well formed is
    // passed on as it is, and the invalid byte FF becomes U+FFFD, written EF BF BD in UTF-8.
    EXPECT_EQ(meta.xml_chunks,
              (std::vector<std::string>{kMainModelStripped, "<model><build></model>",
                                        "<build a=\"\xEF\xBF\xBD\"/>", kObjectModelStripped}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(TmfParser, MetadataOfAMainDocumentThatIsNotWellFormedIsSkippedSilently) {
    const auto path = archive(
        {{"3D/3dmodel.model", "<model><metadata name=\"Title\">T</metadata><build></model>"}});
    const auto meta = _parse_3mf_metadata_only(path);
    // The title stays empty although it stands before the faulty tag, so metadata is taken from a
    // document that parses as a whole or not at all. The text chunk does not depend on that and is
    // still returned.
    EXPECT_EQ(meta.title, "");
    EXPECT_EQ(meta.xml_chunks.size(), 1u);
    EXPECT_TRUE(lines().empty());
}

// The five are chosen before the size check. In byte order, capitals first, they are B.png, a.png,
// b.png, c.JPG and d.webp; b.png is then dropped for its size, and neither e.gif nor f.png moves
// up, so four remain.
TEST_F(TmfParser, ModelPicturesAreTheFirstFiveByNameWithinTheSizeLimit) {
    const std::string folder = "Auxiliaries/Model Pictures/";
    const auto path = archive({
        {"Metadata/thumbnail.png", "thumb"},
        {folder + "f.png", "f"},
        {folder + "b.png", std::string(2'097'153, 'b')},
        {folder + "a.png", "a"},
        {folder + "B.png", "B"},
        {folder + "c.JPG", std::string(2'097'152, 'c')},
        {folder + "d.webp", "d"},
        {folder + "notes.txt", "n"},
        {folder + "e.gif", "e"},
    });
    const auto meta = _parse_3mf_metadata_only(path, false, true);
    EXPECT_EQ(names_of(meta.model_pictures),
              (std::vector<std::string>{"B.png", "a.png", "c.JPG", "d.webp"}));
    // 2,097,152 bytes (2 MiB) is still allowed; b.png, one byte larger, is not.
    EXPECT_EQ(meta.model_pictures[2].data.size(), 2'097'152u);
    // The first model picture takes precedence as the thumbnail, while the slicer's own preview is
    // kept in its separate member.
    EXPECT_EQ(meta.thumbnail_data, "B");
    EXPECT_EQ(meta.slicer_thumbnail, "thumb");
}

// plate_1.png wins wherever it stands in the archive. Without it, the first thumbnail member in
// archive order is taken, in any letter case; Metadata/top.png loses to it even though it comes
// earlier.
TEST_F(TmfParser, PreviewCandidates) {
    const struct {
        const char* what;
        std::vector<Member> members;
        std::optional<std::string> preview;
    } cases[] = {
        {"plate 1 comes first",
         {{"Metadata/thumbnail.png", "thumb"}, {"Metadata/plate_1.png", "plate"}},
         "plate"},
        {"archive order, any case",
         {{"Metadata/top.png", "top"},
          {"Thumbnails/THUMBNAIL.JPEG", "jpeg"},
          {"Metadata/thumbnail.png", "png"}},
         "jpeg"},
        {"a damaged first candidate gives none", {}, std::nullopt},
        {"no candidate",
         {{"Metadata/preview.png", "p"}, {"Metadata/thumbnail.bmp", "b"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::path path;
        // An empty member list marks the damaged case, whose archive has to be built by hand.
        if (c.members.empty()) {
            path = dir_ / "damaged.3mf";
            auto broken = zip_fixture::stored_member("Metadata/thumbnail.png", "png");
            // Flipping one bit of the stored checksum makes reading this member fail. The intact
            // thumbnail2.png behind it is not tried instead, so the result is no preview.
            broken.crc ^= 1;
            zip_fixture::write_raw_zip(
                path, {broken, zip_fixture::stored_member("Metadata/thumbnail2.png", "x")});
        } else {
            path = archive(c.members);
        }
        const auto meta = _parse_3mf_metadata_only(path, false, true);
        EXPECT_EQ(meta.slicer_thumbnail, c.preview);
        // Without model pictures, the thumbnail is the same as the slicer's preview.
        EXPECT_EQ(meta.thumbnail_data, c.preview);
    }
    // A preview that cannot be read is left out without a message.
    EXPECT_TRUE(lines().empty());
}

TEST_F(TmfParser, SlicerSettings) {
    const std::string value_100(100, 'v');
    // The lines probe the limits of the settings reader. A line is split at its first "=", so
    // wall_loops keeps "a = b". Blanks around key and value are removed, including the ideographic
    // space U+3000, and the key keeps its letter case. Comment lines, a line without "=", a value
    // of 101 characters, values with G-code commands or a written-out \n, and the printer_model
    // line give no setting. The last line has no line feed and still counts.
    const std::string config =
        "; layer_height = 0.1\n"
        "layer_height = 0.2\r\n"
        "# infill = x\n"
        "wall_loops = a = b\n"
        "  Infill_Density = 15%  \n"
        "support_material\n"
        "nozzle_diameter = " +
        value_100 +
        "\n"
        "filament_notes = " +
        value_100 +
        "x\n"
        "nozzle_temperature = G28 X0\n"
        "filament_notes = first\\nsecond\n"
        "first_layer_temperature = M104 S200\n"
        "print_time\u3000=\u3000 1h \n"
        "printer_model = MK4\n"
        "layer_height = 0.3";
    const auto path = archive({
        {"Metadata/Slic3r_PE.config", config},
        {"Metadata/slicer_info.txt", "\xEF\xBB\xBF; layer_height = 0.2\nbrim_width=5"},
        {"bambu/settings.ini", "raft_layers = 2"},
        {"Metadata/model.config.bak", "weight = 10"},
    });
    const auto meta = _parse_3mf_metadata_only(path);
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& p : meta.profiles) settings.emplace_back(p.key, p.value);
    // A repeated key is not merged: both layer_height values appear in reading order. The
    // byte-order mark in slicer_info.txt is not removed, so its first line does not start with ";"
    // and is read as a setting with the mark in its key. The .bak member adds nothing here.
    EXPECT_EQ(settings, (std::vector<std::pair<std::string, std::string>>{
                            {"layer_height", "0.2"},
                            {"wall_loops", "a = b"},
                            {"Infill_Density", "15%"},
                            {"nozzle_diameter", value_100},
                            {"print_time", "1h"},
                            {"layer_height", "0.3"},
                            {"\xEF\xBB\xBF; layer_height", "0.2"},
                            {"brim_width", "5"},
                            {"raft_layers", "2"},
                        }));
}

// The same member gives no setting in the test above, where regular configuration files are
// present. Alone in the archive, it is read.
TEST_F(TmfParser, SecondPassFindsOtherConfigurationMembersOfMetadata) {
    const auto path = archive({{"Metadata/model.config.bak", "weight = 10"}});
    const auto meta = _parse_3mf_metadata_only(path);
    ASSERT_EQ(meta.profiles.size(), 1u);
    EXPECT_EQ(meta.profiles[0].key, "weight");
}

TEST_F(TmfParser, PrintData) {
    const std::string log = R"({"prints": [{"gcode_version": 1}]})";
    // An empty dump means that no print data may be returned, and lines is the number of printed
    // messages. Of the rejected logs only the list gives a message: it is valid JSON but not an
    // object. Text that does not parse, a byte-order mark and extreme nesting are passed over
    // silently.
    const struct {
        const char* what;
        std::vector<Member> folder;
        std::optional<std::string> dump;
        std::size_t lines;
    } cases[] = {
        {"versioned G-code",
         {{"quillmoor-app/print_log.json", log}, {"quillmoor-app/gcode/v1.gcode", "g"}},
         R"({"prints": [{"gcode_version": 1}], "_has_gcode": true})",
         0},
        {"legacy G-code",
         {{"quillmoor-app/latest.gcode", "g"}, {"quillmoor-app/print_log.json", log}},
         R"({"prints": [{"gcode_version": 1}], "_has_gcode": true})",
         0},
        {"no G-code",
         {{"quillmoor-app/print_log.json", log}},
         R"({"prints": [{"gcode_version": 1}], "_has_gcode": false})",
         0},
        {"not JSON", {{"quillmoor-app/print_log.json", "{\"prints\""}}, std::nullopt, 0},
        {"not UTF-8", {{"quillmoor-app/print_log.json", "{\"a\": \"\xFF\"}"}}, std::nullopt, 0},
        {"byte-order mark",
         {{"quillmoor-app/print_log.json", "\xEF\xBB\xBF" + log}},
         std::nullopt,
         0},
        {"a list", {{"quillmoor-app/print_log.json", "[]"}}, std::nullopt, 1},
        {"nested 100,000 deep (7 KB of text)",
         {{"quillmoor-app/print_log.json",
           "{\"prints\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}},
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One fixture serves all the cases, so lines left from the previous case would spoil the
        // count.
        log_.clear();
        // The model document is added to every case to show that a rejected print log does not
        // cost the other metadata.
        std::vector<Member> members = {{"3D/3dmodel.model", kMainModel}};
        members.insert(members.end(), c.folder.begin(), c.folder.end());
        const auto meta = _parse_3mf_metadata_only(archive(members));
        ASSERT_EQ(meta.print_data.has_value(), c.dump.has_value());
        if (c.dump) {
            // Both sides are parsed and written out again, so spacing does not matter, while the
            // order of the members does: _has_gcode comes after those of the log.
            EXPECT_EQ(meta.print_data->dump(), nlohmann::ordered_json::parse(*c.dump).dump());
        }
        EXPECT_EQ(lines().size(), c.lines);
        EXPECT_EQ(meta.title, "Gear");
    }
}

TEST_F(TmfParser, ModesRestrictTheWork) {
    const auto path = archive({
        {"3D/3dmodel.model", kMainModel},
        {"Metadata/thumbnail.png", "thumb"},
        {"Metadata/Slic3r_PE.config", "layer_height = 0.2"},
        {"quillmoor-app/print_log.json", R"({"prints": []})"},
    });
    // Images alone: the title, the settings, the XML and the print data stay at their defaults
    // although the archive has them all.
    const auto images = _parse_3mf_metadata_only(path, false, true);
    EXPECT_EQ(images.slicer_thumbnail, "thumb");
    EXPECT_EQ(images.title, "");
    EXPECT_TRUE(images.profiles.empty());
    EXPECT_TRUE(images.xml_chunks.empty());
    EXPECT_FALSE(images.print_data);

    // XML alone returns the chunks but not the title, even though the title stands in the same
    // document.
    const auto xml = _parse_3mf_metadata_only(path, true, false);
    EXPECT_EQ(xml.xml_chunks, std::vector<std::string>{kMainModelStripped});
    EXPECT_EQ(xml.title, "");
    EXPECT_FALSE(xml.slicer_thumbnail);
    EXPECT_TRUE(xml.profiles.empty());
    EXPECT_FALSE(xml.print_data);

    // The flags exclude each other's part instead of adding up, so setting both yields nothing.
    const auto neither = _parse_3mf_metadata_only(path, true, true);
    EXPECT_TRUE(neither.xml_chunks.empty());
    EXPECT_FALSE(neither.slicer_thumbnail);
    EXPECT_EQ(neither.title, "");
    EXPECT_TRUE(lines().empty());
}

TEST_F(TmfParser, FilesThatCannotBeReadGiveOneLineAndTheDefaults) {
    test_support::write_file(dir_ / "cube.3mf", "solid cube\nendsolid cube\n");
    zip_fixture::write_zip(dir_ / "truncated.3mf", {{"3D/3dmodel.model", kMainModel}});
    // The last ten bytes belong to the ZIP end record, which is at least 22 bytes long, so the
    // archive's directory can no longer be located.
    std::filesystem::resize_file(dir_ / "truncated.3mf",
                                 std::filesystem::file_size(dir_ / "truncated.3mf") - 10);
    for (const char* name : {"cube.3mf", "missing.3mf", "truncated.3mf"}) {
        SCOPED_TRACE(name);
        log_.clear();
        // The second pair asks for no content at all, yet the file is still opened. Both calls
        // therefore print one line, which makes the two lines expected below.
        for (const auto& [xml_only, images_only] :
             {std::pair{false, false}, std::pair{true, true}}) {
            const auto meta = _parse_3mf_metadata_only(dir_ / name, xml_only, images_only);
            EXPECT_EQ(meta.title, "");
            EXPECT_TRUE(meta.xml_chunks.empty());
            EXPECT_FALSE(meta.thumbnail_data);
        }
        ASSERT_EQ(lines().size(), 2u);
        EXPECT_TRUE(lines()[0].starts_with(std::string("    3MF metadata error: ") + name + ": "))
            << lines()[0];
        // The 2 stands for the ": " after the name. Being longer than that proves that a reason
        // follows it.
        EXPECT_GT(lines()[0].size(),
                  std::string("    3MF metadata error: ").size() + 2 + std::strlen(name));
    }
}

TEST_F(TmfParser, ForgedSizesCannotMakeItAllocateGigabytes) {
    // Small archives whose directories claim huge members: the pictures are
    // dropped and the model documents end the work with an error line.
    auto huge_picture = zip_fixture::deflate_member("Auxiliaries/Model Pictures/a.png", "tiny");
    // 0xF0000000 is 4,026,531,840 bytes, about 3.75 GiB, claimed for a member that holds four. The
    // size must therefore be checked before memory is reserved for it.
    huge_picture.size = 0xF0000000u;
    auto huge_model = zip_fixture::deflate_member("3D/3dmodel.model", "<model/>");
    huge_model.size = 0xF0000000u;
    const auto path = dir_ / "forged.3mf";
    zip_fixture::write_raw_zip(
        path,
        {huge_picture, zip_fixture::stored_member("Metadata/thumbnail.png", "thumb"), huge_model});
    const auto meta = _parse_3mf_metadata_only(path);
    EXPECT_TRUE(meta.model_pictures.empty());
    // The thumbnail is still returned, so an oversized picture does not stop the work, and results
    // gathered before the model documents fail are kept.
    EXPECT_EQ(meta.slicer_thumbnail, "thumb");
    EXPECT_TRUE(meta.xml_chunks.empty());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(
        lines()[0].starts_with("    3MF metadata error: forged.3mf: model documents larger than"))
        << lines()[0];
}

// Zstandard is a compression method that ZIP allows beside stored and deflated members; the result
// must be the same as for the other methods.
TEST_F(TmfParser, ZstdModelDocumentsAreRead) {
    const auto path = dir_ / "zstd.3mf";
    zip_fixture::write_raw_zip(path, {zip_fixture::zstd_member("3D/3dmodel.model", kMainModel)});
    const auto meta = _parse_3mf_metadata_only(path);
    EXPECT_EQ(meta.title, "Gear");
    EXPECT_EQ(meta.xml_chunks, std::vector<std::string>{kMainModelStripped});
}

// The calls share the path and nothing else, so the parser must not keep changeable state between
// calls or need the file for itself.
TEST_F(TmfParser, ThreadsMayParseOneFileAtOnce) {
    const auto path = archive({{"3D/3dmodel.model", kMainModel},
                               {"Metadata/plate_1.png", "plate"},
                               {"Metadata/Slic3r_PE.config", "layer_height = 0.2"}});
    // The vector has its full size before the threads start, so the references they hold stay
    // valid, and each thread writes to its own element.
    std::vector<tmf_metadata> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&path, &result] { result = _parse_3mf_metadata_only(path); });
    }
    // The results may be read only after all threads are joined.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        EXPECT_EQ(result.title, "Gear");
        EXPECT_EQ(result.slicer_thumbnail, "plate");
        EXPECT_EQ(result.xml_chunks, std::vector<std::string>{kMainModelStripped});
        ASSERT_EQ(result.profiles.size(), 1u);
    }
}

}  // namespace
}  // namespace scanner::threemf
