/*
 * Checks the run that renders a 3MF model from its XML documents. The chunks go to the program's
 * stdin, the main picture and the optional pictures per object are staged and moved after success,
 * and the JSON on stdout becomes the record. Most tests put a shell script in lumrender's place,
 * while two use real programs to check the command line and a real archive. The table at the end
 * sets out what each kind of failure does to the record, the pictures and the log.
 */
#include "scanner/renderer/tmf_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scanner/renderer/renderer_fixture.h"
#include "scanner/threemf/tmf_parser.h"

namespace {

using namespace scanner::renderer;
using namespace renderer_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using json = nlohmann::ordered_json;

TEST_F(RendererTest, ThreemfRunWithoutAnyProgramDoesNothing) {
    LogCapture log;
    const RenderResult result = _native_render_3mf(kChunks, path("out/t.png"));
    EXPECT_FALSE(result.meta || result.thumb_ok);
    // With no program to start, not even the target folder is created.
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RendererTest, ThreemfRunWithOnlyRealTrirenderFailsOnItsCommandLine) {
    // Only trirender is placed in the program folder. The run falls back to it, and it refuses
    // --render-3mf with exit code 2, so the outcome is a logged failure and not the silent result
    // of the test above.
    fs::create_symlink(fs::path(BRIMLOW_APP_DIR) / "trirender", programs() / "trirender");
    LogCapture log;
    const RenderResult result = _native_render_3mf(kChunks, path("t.png"));
    EXPECT_FALSE(result.meta || result.thumb_ok);
    // This run puts exit code and stderr on one line, where the single-file runs use two.
    EXPECT_THAT(log.lines(),
                ElementsAre("  │ Renderer --render-3mf exit=2: ERROR: Cannot parse --render-3mf"));
}

TEST_F(RendererTest, ThreemfRunHandsTheModelOnStdinAndMovesObjectPictures) {
    // The output is again the second argument. --per-object comes sixth with the picture prefix
    // after it, and the script writes object pictures only when it finds that option.
    fake("lumrender",
         "cat > \"$FAKE_DIR/stdin\"; echo $# > \"$FAKE_DIR/argc\"; printf T > \"$2\"\n"
         "if [ \"$6\" = --per-object ]; then printf A > \"${7}0.png\"; printf B > \"${7}1.png\"; "
         "fi\n"
         "echo '{\"object_count\":2}'");
    // An empty prefix asks for no object pictures, and the option is left out altogether: $# is 5
    // here and 7 in the second run.
    const RenderResult plain = _native_render_3mf(kChunks, path("plain.png"), 256, 500000, "");
    EXPECT_TRUE(plain.thumb_ok);
    EXPECT_EQ(read_file(path("argc")), "5\n");  // six words with the program
    // The chunks are written one after the other with nothing between them.
    EXPECT_EQ(read_file(path("stdin")), kChunks[0] + kChunks[1]);

    const RenderResult pictures =
        _native_render_3mf(kChunks, path("thumbs/t.png"), 256, 500000, path("thumbs/m_h_obj"));
    EXPECT_TRUE(pictures.thumb_ok);
    EXPECT_EQ(read_file(path("argc")), "7\n");
    // The script wrote to a staged prefix, so finding the files under m_h_obj shows that they were
    // moved and kept their numbers.
    EXPECT_EQ(read_file(path("thumbs/m_h_obj0.png")), "A");
    EXPECT_EQ(read_file(path("thumbs/m_h_obj1.png")), "B");
    ASSERT_TRUE(pictures.meta);
    EXPECT_EQ(pictures.meta->object_count, 2);
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, ThreemfRunSendsTheParsedModelDocuments) {
    const auto model =
        scanner::threemf::_parse_3mf_metadata_only(real_file("torus_and_nut.3mf"), true);
    // An empty list would make the comparison of stdin with the joined chunks pass without
    // meaning, so the test stops here.
    ASSERT_THAT(model.xml_chunks, testing::Not(IsEmpty()));
    fake("lumrender", "cat > \"$FAKE_DIR/stdin\"; printf T > \"$2\"");
    EXPECT_TRUE(_native_render_3mf(model.xml_chunks, path("t.png")).thumb_ok);
    std::string joined;
    for (const auto& chunk : model.xml_chunks) joined += chunk;
    EXPECT_EQ(read_file(path("stdin")), joined);
    // Makes sure that the documents carry actual mesh data and not only the archive's metadata.
    EXPECT_THAT(joined, HasSubstr("<vertex "));
}

TEST_F(RendererTest, RealLumrenderDrawsTheRealArchiveWithObjectPictures) {
    use_real_renderers();
    const auto model =
        scanner::threemf::_parse_3mf_metadata_only(real_file("torus_and_nut.3mf"), true);
    const RenderResult result = _native_render_3mf(model.xml_chunks, path("thumbs/t.png"), 128,
                                                   500000, path("thumbs/t_obj"));
    ASSERT_TRUE(result.thumb_ok);
    ASSERT_TRUE(result.meta);
    // The archive holds one build item: the 620-triangle nut.
    EXPECT_EQ(result.meta->object_count, 1);
    EXPECT_EQ(result.meta->triangle_count, 620);
    EXPECT_EQ(result.meta->objects.size(), 1u);
    // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(read_file(path("thumbs/t.png")).substr(1, 3), "PNG");
    EXPECT_EQ(read_file(path("thumbs/t_obj0.png")).substr(1, 3), "PNG");
    // Numbering starts at 0, so one object gives t_obj0.png and no second picture.
    EXPECT_FALSE(fs::exists(path("thumbs/t_obj1.png")));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, ThreemfRunOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        // nullopt means that the run must return no record at all, which differs from a record
        // full of defaults.
        std::optional<std::string> record;  // to_json of the record
        bool thumb_ok;
        const char* thumbnail;
        const char* picture;
        std::vector<std::string> log;
    };
    // The record for {} differs from the STL one: is_binary is the number 1, and mins and maxs are
    // null instead of zeros.
    const std::string empty =
        R"({"file_type":"3mf","is_binary":1,"triangle_count":0,"vertex_count":0,"object_count":0,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":null,"maxs":null,"objects":[],"voxel_grid":0})";
    // Writes the main picture and one object picture. The failing cases start with it too, to show
    // that finished files are still thrown away when the program ends badly.
    const std::string pictures = "printf NEW > \"$2\"; printf PIC > \"${7}0.png\"; ";
    // 250 letters on stderr, of which the log line for a successful run is expected to show 200.
    const std::string stderr250 = "printf '%0250d' 0 | tr 0 w >&2; ";
    // In the full object, bbox and center are rounded to three decimals, 10.12345 to 10.123 and
    // 1.0005 to 1.0, while maxs keeps 10.12345. The unsigned voxel_grid 2^64-1 becomes -1 and the
    // unknown key is dropped. A bbox of the wrong type costs only the record, as broken JSON does,
    // but an array at the top level also sets thumb_ok to false, with the new picture already
    // moved. After a bad exit, a signal or a timeout, both old pictures stay.
    const std::vector<Case> cases = {
        {"empty object", "printf NEW > \"$2\"; echo '{}'", empty, true, "NEW", "OLD", {}},
        {"full object",
         "printf NEW > \"$2\"; echo '{\"triangle_count\":8,\"vertex_count\":6,\"object_count\":1,"
         "\"bbox\":[10.12345,20.5,3.25],\"center\":[1.0005,2,3],\"mins\":[0,0,0],\"maxs\":[10."
         "12345,"
         "20.5,3.25],\"objects\":[{\"name\":\"A\",\"tri_start\":0,\"tri_end\":8}],\"voxel_grid\":"
         "18446744073709551615,\"other\":1}'",
         R"({"file_type":"3mf","is_binary":1,"triangle_count":8,"vertex_count":6,"object_count":1,"bbox":[10.123,20.5,3.25],"center":[1.0,2.0,3.0],"mins":[0.0,0.0,0.0],"maxs":[10.12345,20.5,3.25],"objects":[{"name":"A","tri_start":0,"tri_end":8}],"voxel_grid":-1})",
         true,
         "NEW",
         "OLD",
         {}},
        {"empty output", "printf NEW > \"$2\"", std::nullopt, true, "NEW", "OLD", {}},
        {"not json",
         "printf NEW > \"$2\"; echo 'garbage'",
         std::nullopt,
         true,
         "NEW",
         "OLD",
         {"  │ Renderer JSON error: "}},
        {"bbox not an array",
         "printf NEW > \"$2\"; echo '{\"bbox\":5}'",
         std::nullopt,
         true,
         "NEW",
         "OLD",
         {"  │ Renderer JSON error: bbox is not an array of three numbers: 5: {\"bbox\":5}"}},
        {"json array",
         "printf NEW > \"$2\"; echo '[]'",
         std::nullopt,
         false,
         "NEW",
         "OLD",
         {"  │ Renderer --render-3mf Exception: MappingError: renderer output is not a JSON "
          "object"}},
        {"warnings",
         pictures + stderr250 + "echo '{}'",
         empty,
         true,
         "NEW",
         "PIC",
         {"  │ Renderer: " + std::string(200, 'w')}},
        {"partial files then failure",
         pictures + "echo '{}'; echo ' bad model ' >&2; exit 1",
         std::nullopt,
         false,
         "GOOD",
         "OLD",
         {"  │ Renderer --render-3mf exit=1: bad model"}},
        {"crash",
         pictures + "kill -SEGV $$",
         std::nullopt,
         false,
         "GOOD",
         "OLD",
         {"  │ Renderer --render-3mf exit=-11: "}},
        {"hang",
         kHang,
         std::nullopt,
         false,
         "GOOD",
         "OLD",
         {"  │ Renderer --render-3mf TIMEOUT (0.5s)"}},
    };
    for (const Case& c : cases) {
        fake("lumrender", c.script);
        write_file(path("t.png"), "GOOD");
        // An object picture from an earlier run. It stays OLD unless the program succeeds and
        // delivers a new one.
        write_file(path("t_obj0.png"), "OLD");
        LogCapture log;
        // script is a std::string, so the test for kHang compares the text and not a pointer.
        const RenderResult result =
            _native_render_3mf(kChunks, path("t.png"), 256, 500000, path("t_obj"),
                               c.script == kHang ? 0.5 : 60);  // only the hanging one times out
        if (c.record) {
            // The assertion stops the test before an empty optional is dereferenced.
            ASSERT_TRUE(result.meta) << c.name;
            EXPECT_EQ(to_json(*result.meta).dump(), *c.record) << c.name;
        } else {
            EXPECT_FALSE(result.meta) << c.name;
        }
        EXPECT_EQ(result.thumb_ok, c.thumb_ok) << c.name;
        EXPECT_EQ(read_file(path("t.png")), c.thumbnail) << c.name;
        EXPECT_EQ(read_file(path("t_obj0.png")), c.picture) << c.name;
        // The sizes must match first, since the loop indexes the captured lines by the positions
        // of the expected ones.
        ASSERT_EQ(log.lines().size(), c.log.size()) << c.name;
        for (std::size_t i = 0; i < c.log.size(); ++i) {
            // Only the beginning is compared, because the rest of a JSON error line is the
            // parser's own wording.
            EXPECT_THAT(log.lines()[i], StartsWith(c.log[i])) << c.name;
        }
        EXPECT_THAT(staging_leftovers(), IsEmpty()) << c.name;
    }
}

}  // namespace
