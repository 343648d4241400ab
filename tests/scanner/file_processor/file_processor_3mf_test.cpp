/*
 * Runs whole 3MF archives through `_process_one_file` and checks the three things it leaves
 * behind: the returned record, the image files in the thumbnail folder and the lines in the
 * scanner log. Each test builds its archive in a temporary folder, mostly from one two-cube model
 * plus the members it is about. An embedded image normally postpones the geometry, while full
 * analysis or the lack of an image brings in the renderer. The last tests block one output file to
 * see what is cleaned up after a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scanner/config.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/file_processor/file_processor_fixtures.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::file_processor;
using namespace file_processor_fixtures;
using nlohmann::ordered_json;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using zip_fixture::Member;

// Handed to the processor as the file's hash, not computed from the archive. It comes back in the
// thumbnail names and in the `file_hash` of a failure record.
const std::string k3mfHash = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// A cube of edge 10 at x offset `dx`, as a 3MF object.
std::string cube_object(int id, int dx) {
    std::string vertices;
    // The bits of the corner number choose the coordinates: bit 0 for x, bit 1 for y, bit 2 for z.
    // With dx = 20, corner 5 (binary 101) is (30, 0, 10).
    for (int corner = 0; corner < 8; ++corner) {
        vertices += "<vertex x=\"" + std::to_string(dx + (corner & 1 ? 10 : 0)) + "\" y=\"" +
                    std::to_string(corner & 2 ? 10 : 0) + "\" z=\"" +
                    std::to_string(corner & 4 ? 10 : 0) + "\"/>";
    }
    // Two triangles for each side, as corner numbers, wound so that the normals point outwards.
    // The first pair uses corners 0 to 3, the side at z = 0. Changing the corner numbering above
    // breaks this table.
    const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    std::string triangles;
    for (const auto& f : faces) {
        triangles += "<triangle v1=\"" + std::to_string(f[0]) + "\" v2=\"" + std::to_string(f[1]) +
                     "\" v3=\"" + std::to_string(f[2]) + "\"/>";
    }
    return "<object id=\"" + std::to_string(id) + "\" name=\"cube" + std::to_string(id) +
           "\" type=\"model\"><mesh><vertices>" + vertices + "</vertices><triangles>" + triangles +
           "</triangles></mesh></object>";
}

// The cubes span x = 0 to 10 and 20 to 30, so they don't touch. Tests rely on the totals of 2
// objects and 24 triangles and on the three metadata texts.
std::string model_xml() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<model unit=\"millimeter\" "
           "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
           "<metadata name=\"Title\">Two cubes</metadata>"
           "<metadata name=\"Designer\">Ann</metadata>"
           "<metadata name=\"Description\">A pair</metadata>"
           "<resources>" +
           cube_object(1, 0) + cube_object(2, 20) +
           "</resources><build><item objectid=\"1\"/><item objectid=\"2\"/></build></model>";
}

const std::string kPrintLog =
    R"({"prints": [{"printed_at": "2026-01-02T10:00:00", "filament_type": "PLA"},
                   {"printed_at": "2026-01-03T11:00:00", "filament_type": "PETG"}]})";

// A 3MF archive: the model, then the given extra members.
void write_3mf(const fs::path& path, std::vector<Member> extra) {
    // The extra members follow in the order given, which the picture tests need because the
    // expected `_pic` numbers count in that order.
    std::vector<Member> members = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {"3D/3dmodel.model", model_xml()},
    };
    members.insert(members.end(), extra.begin(), extra.end());
    zip_fixture::write_zip(path, members);
}

// Gives each test its own folder, thumbnail directory, renderer location and log capture. Members
// are built in the order declared and destroyed in reverse, so `folder` has to stay first:
// `thumbs` is derived from it.
class ThreeMfTest : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(thumbs); }
    // The options are global, so a test that switched full analysis on would otherwise change the
    // road taken by the tests after it.
    void TearDown() override { scanner::config::configure_scanner(); }

    void full_analysis(bool on) {
        scanner::config::ScanOptions options;
        options.full_3mf_analysis = on;
        scanner::config::configure_scanner(options);
    }
    process_result process(const std::string& name) {
        return _process_one_file((folder / name).string(), k3mfHash, thumbs.string());
    }
    fs::path thumb(const std::string& ending) const { return thumbs / (base + ending); }
    // Lists what follows `base` in each file name, sorted because directory iteration has no fixed
    // order. The prefix is cut by length alone, so `base` must match the archive under test; a
    // name shorter than it makes `substr` throw.
    std::vector<std::string> thumb_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(thumbs))
            names.push_back(entry.path().filename().string().substr(base.size()));
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempFolder folder;
    fs::path thumbs = folder / "thumbs";
    // Output names are the archive's stem, an underscore and the hash. A test that uses another
    // file name has to set this anew.
    std::string base = "model_" + k3mfHash;
    RendererFolder renderers{BRIMLOW_APP_DIR};
    LogCapture log;
};

// The archive holds 24 triangles, a title and a print log, yet the record shows zeros and empty
// texts: with an embedded image none of that is read into it.
TEST_F(ThreeMfTest, EmbeddedThumbnailTakesTheLazyRoad) {
    const std::string picture = png_picture(32, 32, 1);
    write_3mf(folder / "model.3mf",
              {{"Metadata/thumbnail.png", picture}, {"quillmoor-app/print_log.json", kPrintLog}});

    const process_result result = process("model.3mf");

    const ordered_json zeros = ordered_json::array({0, 0, 0});
    // Comparing the whole object also proves that no further key, such as `_qm_prints`, is
    // present. `ordered_json` compares the order of the keys as well.
    EXPECT_EQ(result.meta, (ordered_json{{"file_type", "3mf"},
                                         {"is_binary", true},
                                         {"triangle_count", 0},
                                         {"vertex_count", 0},
                                         {"object_count", 0},
                                         {"bbox", zeros},
                                         {"center", zeros},
                                         {"objects", ordered_json::array()},
                                         {"profiles", ordered_json::array()},
                                         {"title", ""},
                                         {"author", ""},
                                         {"description", ""},
                                         {"geometry_parsed", 0}}));
    EXPECT_EQ(result.thumb_name, base + ".png");
    EXPECT_TRUE(result.is_3mf);
    EXPECT_EQ(read_file(thumb(".png")), picture);
    EXPECT_THAT(thumb_files(), ElementsAre(".png"));
    EXPECT_THAT(log.lines(),
                ElementsAre("  │ LAZY: model.3mf — embedded Thumbnail, Geometrie aufgeschoben"));
}

// The same members as in the lazy test, with the option on. The renderer supplies the figures and
// the object images, while the main thumbnail remains the embedded picture byte for byte.
TEST_F(ThreeMfTest, FullAnalysisRendersButKeepsTheEmbeddedThumbnail) {
    full_analysis(true);
    const std::string picture = png_picture(32, 32, 2);
    write_3mf(folder / "model.3mf",
              {{"Metadata/thumbnail.png", picture}, {"quillmoor-app/print_log.json", kPrintLog}});

    const process_result result = process("model.3mf");

    EXPECT_EQ(result.meta["geometry_parsed"], 1);
    // Two cubes of 12 triangles each.
    EXPECT_EQ(result.meta["triangle_count"], 24);
    EXPECT_EQ(result.meta["object_count"], 2);
    EXPECT_EQ(result.meta["title"], "Two cubes");
    EXPECT_EQ(result.meta["author"], "Ann");
    EXPECT_EQ(result.meta["description"], "A pair");
    ASSERT_EQ(result.meta["objects"].size(), 2U);
    // Triangle ranges, raw triangles and image data are working values and must not reach the
    // record.
    for (const auto& object : result.meta["objects"]) {
        EXPECT_FALSE(object.contains("tri_start"));
        EXPECT_FALSE(object.contains("tri_end"));
    }
    EXPECT_FALSE(result.meta.contains("thumbnail_data"));
    EXPECT_FALSE(result.meta.contains("triangles"));
    ASSERT_EQ(result.meta["_qm_prints"].size(), 2U);
    EXPECT_EQ(result.meta["_qm_prints"][1]["filament_type"], "PETG");
    EXPECT_EQ(result.thumb_name, base + ".png");
    EXPECT_EQ(read_file(thumb(".png")), picture);
    EXPECT_THAT(thumb_files(), ElementsAre(".png", "_obj0.png", "_obj1.png"));
    EXPECT_THAT(log.lines(), ElementsAre("  │ FULL: model.3mf — Renderer (24 Dreiecke)"));
}

TEST_F(ThreeMfTest, RealArchiveWithoutImageTakesTheFullRoad) {
    fs::copy_file(std::string(BRIMLOW_TEST_DATA) + "/real/torus_and_nut.3mf",
                  folder / "torus_and_nut.3mf");
    // The names follow the copied file's stem; with the default `base`, every expected path below
    // would be wrong.
    base = "torus_and_nut_" + k3mfHash;
    const process_result result = process("torus_and_nut.3mf");

    EXPECT_EQ(result.meta["geometry_parsed"], 1);
    // The slicer wrote one build item: the 620-triangle nut.
    EXPECT_EQ(result.meta["object_count"], 1);
    EXPECT_EQ(result.meta["triangle_count"], 620);
    EXPECT_FALSE(result.meta.contains("_qm_prints"));
    ASSERT_EQ(result.thumb_name, base + ".png");
    EXPECT_TRUE(is_png(read_file(thumb(".png"))));
    EXPECT_THAT(thumb_files(), ElementsAre(".png", "_obj0.png"));
}

TEST_F(ThreeMfTest, EmbeddedImagesAreStoredOnlyAsWhatTheyAre) {
    const std::string gif = image_fixtures::gif();
    const std::string jpeg = jpeg_picture(24, 24, 3);
    const std::string webp = webp_picture(24, 24, 4);
    const std::string slicer = png_picture(24, 24, 5);
    // Forty bytes keep the RIFF and WEBP signatures but cut the picture data short, so the image
    // is recognised as WebP and then fails to decode.
    const std::string broken_webp = webp.substr(0, 40);
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string thumb_ending;          // of the main thumbnail name
        // Left empty where the image is encoded anew; then only the PNG signature is checked,
        // since the exact bytes depend on the encoder.
        std::optional<std::string> bytes;  // its content, when byte for byte
    };
    const std::vector<Case> cases = {
        {"an animated GIF keeps its bytes under .gif",
         {{"Metadata/thumbnail.png", gif}},
         ".gif",
         gif},
        {"JPEG becomes PNG", {{"Metadata/thumbnail.png", jpeg}}, ".png", std::nullopt},
        {"WebP becomes PNG", {{"Metadata/thumbnail.jpg", webp}}, ".png", std::nullopt},
        {"a broken WebP gives way to the slicer thumbnail",
         {{"Auxiliaries/Model Pictures/broken.webp", broken_webp},
          {"Metadata/thumbnail.png", slicer}},
         ".png",
         slicer},
        {"bytes that are no picture give way too",
         {{"Auxiliaries/Model Pictures/odd.png", std::string(200, 'q')},
          {"Metadata/thumbnail.png", slicer}},
         ".png",
         slicer},
    };
    for (const auto& c : cases) {
        // All cases write to the same names, so a .png left by one case could pass for the output
        // of the next.
        fs::remove_all(thumbs);
        fs::create_directory(thumbs);
        write_3mf(folder / "model.3mf", c.members);
        const process_result result = process("model.3mf");
        // Must be an ASSERT, because the next line dereferences the name.
        ASSERT_EQ(result.thumb_name, base + c.thumb_ending) << c.what;
        const std::string stored = read_file(thumbs / *result.thumb_name);
        if (c.bytes) {
            EXPECT_EQ(stored, *c.bytes) << c.what;
        } else {
            EXPECT_TRUE(is_png(stored)) << c.what;
        }
    }
}

// An unreadable picture leaves a gap instead of moving the later ones up: b.webp is cut to 30
// bytes, so `_pic1` is missing and c.gif is still number 2. The main thumbnail is stored in
// addition to `_pic0`, with the same bytes.
TEST_F(ThreeMfTest, ModelPicturesKeepTheirIndexesAndTheFirstIsTheMainThumbnail) {
    const std::string first = png_picture(20, 20, 6);
    write_3mf(folder / "model.3mf",
              {{"Auxiliaries/Model Pictures/a.png", first},
               {"Auxiliaries/Model Pictures/b.webp", webp_picture(8, 8).substr(0, 30)},
               {"Auxiliaries/Model Pictures/c.gif", image_fixtures::gif()},
               {"Auxiliaries/Model Pictures/d.jpg", jpeg_picture(16, 16)}});

    const process_result result = process("model.3mf");

    EXPECT_EQ(result.thumb_name, base + ".png");
    EXPECT_EQ(read_file(thumb(".png")), first);
    EXPECT_EQ(read_file(thumb("_pic0.png")), first);
    EXPECT_EQ(read_file(thumb("_pic2.gif")), image_fixtures::gif());
    EXPECT_TRUE(is_png(read_file(thumb("_pic3.png"))));
    EXPECT_THAT(thumb_files(), ElementsAre(".png", "_pic0.png", "_pic2.gif", "_pic3.png"));
}

// An empty list of prints leaves the key out altogether, so its presence means at least one print.
TEST_F(ThreeMfTest, PrintsAreHandedOnOnlyWhenThereAreSome) {
    full_analysis(true);
    write_3mf(folder / "empty.3mf", {{"quillmoor-app/print_log.json", R"({"prints": []})"}});
    EXPECT_FALSE(process("empty.3mf").meta.contains("_qm_prints"));
}

TEST_F(ThreeMfTest, DamagedArchiveOrMissingRendererGivesTheUnparsedRecord) {
    // Begins with the signature of a local ZIP header but has no central directory, so it cannot
    // be opened as an archive.
    write_file(folder / "damaged.3mf", "PK\x03\x04 this archive ends early");
    write_3mf(folder / "model.3mf", {});
    // Replaces the fixture's renderer folder with one that was never created, so no renderer is
    // found. Its destructor resets discovery without a folder and does not return to the fixture's
    // choice.
    RendererFolder none(folder / "empty");
    for (const char* name : {"damaged.3mf", "model.3mf"}) {
        const process_result result = process(name);
        EXPECT_EQ(result.meta["geometry_parsed"], 0) << name;
        EXPECT_EQ(result.meta["triangle_count"], 0) << name;
        EXPECT_EQ(result.thumb_name, std::nullopt) << name;
        // The log collects the lines of both rounds, hence a search for one line and not a
        // comparison of the whole list.
        EXPECT_THAT(log.lines(), Contains(std::string("  │ ⚠ ") + name +
                                          " — kein eingebettetes Bild, Renderer fehlgeschlagen"));
    }
    EXPECT_THAT(thumb_files(), IsEmpty());
}

TEST_F(ThreeMfTest, RenderWithoutFiguresKeepsItsPicture) {
    // Stands in for the renderer. Any first argument but `--render-3mf` gets a usage line on
    // stderr and exit code 1. The render call reads its input to the end, writes a PNG signature
    // with filler to the path in its second argument, and prints text that holds no figures, while
    // still exiting with 0.
    write_script(folder / "bin" / "lumrender",
                 "case \"$1\" in --render-3mf) ;; *) echo 'lumrender --render-3mf' >&2; exit 1;; "
                 "esac\n"
                 "cat > /dev/null\n"
                 "printf '\\211PNG\\r\\n\\032\\npicture' > \"$2\"\n"
                 "echo 'no figures'");
    // Has to come after the script is written and before the first `process` call, so that
    // discovery meets the fake program.
    RendererFolder fake(folder / "bin");
    write_3mf(folder / "model.3mf", {});

    const process_result result = process("model.3mf");

    // Missing figures leave the geometry unparsed, but the title still arrives from the model's
    // own metadata and the picture is kept.
    EXPECT_EQ(result.meta["geometry_parsed"], 0);
    EXPECT_EQ(result.meta["title"], "Two cubes");
    EXPECT_EQ(result.thumb_name, base + ".png");
    EXPECT_TRUE(is_png(read_file(thumb(".png"))));
    EXPECT_EQ(log.lines().back(),
              "  │ ⚠ model.3mf — kein eingebettetes Bild, Renderer fehlgeschlagen");
}

// A file that fails after its main thumbnail was written leaves no image.
TEST_F(ThreeMfTest, FailureAfterWritingRemovesTheNewThumbnails) {
    write_3mf(folder / "model.3mf", {{"Auxiliaries/Model Pictures/a.png", png_picture(20, 20)},
                                     {"Auxiliaries/Model Pictures/b.png", png_picture(22, 22)}});
    // A directory under the target name makes this one write fail. By then the main thumbnail and
    // `_pic0` exist, so the test covers a failure halfway through.
    fs::create_directory(thumb("_pic1.png"));  // the second picture cannot be written

    const process_result result = process("model.3mf");

    // The record of a failed file carries `file_hash`, which the lazy record does not; this tells
    // the two apart.
    EXPECT_EQ(result.meta["file_hash"], k3mfHash);
    EXPECT_EQ(result.thumb_name, std::nullopt);
    EXPECT_FALSE(fs::exists(thumb(".png")));
    EXPECT_FALSE(fs::exists(thumb("_pic0.png")));
    // The cleanup takes away what this run wrote and leaves what was there before.
    EXPECT_TRUE(fs::is_directory(thumb("_pic1.png")));
    EXPECT_THAT(log.lines().back(), testing::StartsWith("  │ 🔴 FEHLER: model.3mf — "));
}

// With full analysis on, the render has already produced `_obj` images when the second picture
// fails, so these have to go too.
TEST_F(ThreeMfTest, FailureAfterTheRenderRemovesItsObjectImages) {
    full_analysis(true);
    write_3mf(folder / "model.3mf", {{"Auxiliaries/Model Pictures/a.png", png_picture(20, 20)},
                                     {"Auxiliaries/Model Pictures/b.png", png_picture(22, 22)}});
    fs::create_directory(thumb("_pic1.png"));

    const process_result result = process("model.3mf");

    EXPECT_EQ(result.meta["file_hash"], k3mfHash);
    EXPECT_THAT(thumb_files(), ElementsAre("_pic1.png"));  // only the folder in the way
}

// A thumbnail that was already there (the same content indexed before) stays.
TEST_F(ThreeMfTest, FailureKeepsThumbnailsThatExistedBefore) {
    write_3mf(folder / "model.3mf", {{"Auxiliaries/Model Pictures/a.png", png_picture(20, 20)},
                                     {"Auxiliaries/Model Pictures/b.png", png_picture(22, 22)}});
    // Only the file's survival is checked below, not that it still says "earlier".
    write_file(thumb(".png"), "earlier");
    fs::create_directory(thumb("_pic1.png"));

    process("model.3mf");

    EXPECT_TRUE(fs::exists(thumb(".png")));
}

}  // namespace
