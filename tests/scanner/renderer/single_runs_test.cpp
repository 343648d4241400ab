/*
 * Checks the calls that start one renderer process for one picture, fed with triangles on stdin,
 * an STL file or an OBJ file. Tests with fake() install a shell script in the renderer's place; it
 * notes what it received in FAKE_DIR and writes its picture to its second argument, a staged name
 * that the run later moves to the target. Tests with use_real_renderers() start the actual
 * programs on sample models. A run is judged by its result, the file at the target, the captured
 * log lines and the staging files left over. The fake and the LogCapture have to be in place
 * before the run they serve.
 */
#include "scanner/renderer/single_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scanner/renderer/renderer_fixture.h"

namespace {

using namespace scanner::renderer;
using namespace renderer_test;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using json = nlohmann::ordered_json;

TEST_F(RendererTest, TriangleStreamIsTheCountAndNineFloatsPerTriangle) {
    fake("trirender",
         "cat > \"$FAKE_DIR/stream\"; echo \"$@\" > \"$FAKE_DIR/args\"; printf P > \"$2\"");
    // All nine coordinates, 9.5 included, are exact in float, so the narrowing from double cannot
    // upset the exact comparison below.
    const std::vector<Triangle> one = {Triangle{Vec3{1, 2, 3}, Vec3{4, 5, 6}, Vec3{7, 8, 9.5}}};
    EXPECT_TRUE(_native_render_triangles(one, path("out/t.png"), 128, 2000));
    const std::string stream = read_file(path("stream"));
    // 4 bytes of count plus 9 floats of 4 bytes make 40, so there is no header, normal or padding
    // in the stream.
    ASSERT_EQ(stream.size(), 40u);
    std::uint32_t count = 0;
    std::memcpy(&count, stream.data(), 4);
    EXPECT_EQ(count, 1u);
    float values[9];
    // The floats are copied out because the bytes sit in a string, which must not be read through
    // a float pointer.
    std::memcpy(values, stream.data() + 4, 36);
    EXPECT_THAT(values, testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9.5f));
    // The program sees a brml_out_ name instead of out/t.png. That the letter P still turns up at
    // out/t.png shows the move after a successful exit.
    EXPECT_THAT(
        read_file(path("args")),
        testing::MatchesRegex("--stdin /.*/brml_out_[0-9a-f]+\\.png 128 --max-tris 2000\n"));
    EXPECT_EQ(read_file(path("out/t.png")), "P");
}

TEST_F(RendererTest, TriangleRunFailuresReturnFalseAndKeepTheOldThumbnail) {
    struct Case {
        const char* script;
        std::vector<Triangle> triangles;
    };
    // The middle three cases start a process that fails by exit code, by signal and by running too
    // long. The first and last must be turned down before any start: 1e39 fits a double, but the
    // largest float is about 3.4e38.
    const std::vector<Case> cases = {
        {kRecordRun, {}},  // an empty list starts nothing
        {"printf PARTIAL > \"$2\"; exit 2", kTetrahedron},
        {"printf PARTIAL > \"$2\"; kill -SEGV $$", kTetrahedron},
        {kHang, kTetrahedron},
        {kRecordRun, {Triangle{Vec3{1e39, 0, 0}, Vec3{}, Vec3{}}}},  // beyond float range
    };
    for (const Case& c : cases) {
        fake("trirender", c.script);
        write_file(path("t.png"), "GOOD");
        // The half-second limit goes to every case, but only the hanging script needs it to come
        // to an end.
        EXPECT_FALSE(_native_render_triangles(c.triangles, path("t.png"), 256, 500000, 0.5));
        EXPECT_EQ(read_file(path("t.png")), "GOOD") << c.script;
        EXPECT_THAT(staging_leftovers(), IsEmpty());
    }
    // kRecordRun leaves a file named runs when it is started, so its absence after the loop proves
    // that the empty list and the out-of-range triangle launched nothing.
    EXPECT_FALSE(fs::exists(path("runs")));
}

TEST_F(RendererTest, RealTrirenderDrawsTriangles) {
    use_real_renderers();
    // The folder name has a space and an umlaut and the file name a tab. The tab makes the name
    // unfit for the command line, so the picture can only get here by way of the staged file.
    const fs::path out = path("Ordner mit ü/tab\there.png");
    EXPECT_TRUE(_native_render_triangles(kTetrahedron, out, 64));
    EXPECT_EQ(png_size(out), std::make_pair(64u, 64u));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, RealTrirenderGivesTheStlRecord) {
    use_real_renderers();
    LogCapture log;
    const RenderResult binary = _native_parse_and_render(real_file("torus.stl"), path("a.png"));
    const RenderResult ascii =
        _native_parse_and_render(real_file("torus_ascii.stl"), path("b.png"));
    ASSERT_TRUE(binary.meta && ascii.meta);
    EXPECT_TRUE(binary.thumb_ok && ascii.thumb_ok);
    EXPECT_EQ(png_size(path("a.png")), std::make_pair(256u, 256u));
    const std::string bytes = read_file(real_file("torus.stl"));
    std::uint32_t header_count = 0;
    // A binary STL has an 80-byte header followed by a 32-bit triangle count, which gives the test
    // a number that does not come from the renderer.
    std::memcpy(&header_count, bytes.data() + 80, 4);
    EXPECT_EQ(binary.meta->triangle_count, header_count);
    // The record repeats the triangle count as the vertex count; it does not count three corners
    // per triangle.
    EXPECT_EQ(binary.meta->vertex_count, header_count);
    EXPECT_TRUE(binary.meta->is_binary);
    EXPECT_FALSE(ascii.meta->is_binary);
    EXPECT_EQ(ascii.meta->triangle_count, header_count);
    EXPECT_EQ(ascii.meta->voxel_grid, binary.meta->voxel_grid);
    // Without this line the comparison above would also pass if both runs had simply fallen back
    // to the default grid of 0.
    EXPECT_NE(binary.meta->voxel_grid, 0);
    for (int axis = 0; axis < 3; ++axis) {
        // bbox holds the extent along each axis, not a corner. The tolerance leaves room for
        // rounding between the reported values.
        EXPECT_NEAR(binary.meta->bbox[axis],
                    (*binary.meta->maxs)[axis] - (*binary.meta->mins)[axis], 1e-3);
    }
    // Eleven keys are the eight of an OBJ record plus the three quality counts:
    // non_manifold_edges, flipped_normals and degenerate_tris.
    EXPECT_EQ(to_json(*binary.meta).size(), 11u);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RendererTest, RealPolyrenderGivesTheObjRecord) {
    use_real_renderers();
    const RenderResult result =
        _native_parse_and_render_obj(real_file("hex_nut.obj"), path("nut.png"), 128);
    ASSERT_TRUE(result.meta);
    EXPECT_TRUE(result.thumb_ok);
    EXPECT_EQ(png_size(path("nut.png")), std::make_pair(128u, 128u));
    EXPECT_GT(result.meta->triangle_count, 0);
    EXPECT_FALSE(result.meta->is_binary);
    // OBJ records carry no quality part, which is why the key list below lacks the three mesh
    // defect counts.
    EXPECT_FALSE(result.meta->quality);
    const json record = to_json(*result.meta);
    std::vector<std::string> keys;
    // The json alias is ordered_json, so items() yields the keys in insertion order and the check
    // below fixes their order as well as their names.
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("triangle_count", "vertex_count", "is_binary", "bbox", "center",
                                  "mins", "maxs", "voxel_grid"));
}

TEST_F(RendererTest, RealRenderersTakePathsTheyCouldNotReadUnstaged) {
    use_real_renderers();
    // The byte 0xff cannot occur in UTF-8 and the tab is a control character; either one is enough
    // to force a temporary input name. The newline in the output folder does the same for the
    // other side.
    const fs::path input = path("Ünïcode \xff\t-name.stl");
    fs::copy_file(real_file("pyramid.stl"), input);
    const fs::path output = path("thumbs\nfolder/out.png");
    const RenderResult result = _native_parse_and_render(input, output);
    EXPECT_TRUE(result.meta && result.thumb_ok);
    EXPECT_EQ(png_size(output), std::make_pair(256u, 256u));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
}

TEST_F(RendererTest, RealPolyrenderOnAMissingFileLogsItsExitAndStderr) {
    use_real_renderers();
    LogCapture log;
    const RenderResult result = _native_parse_and_render_obj(path("missing.obj"), path("x.png"));
    EXPECT_FALSE(result.meta);
    EXPECT_FALSE(result.thumb_ok);
    ASSERT_EQ(log.lines().size(), 2u);
    // The log names the file without its folder, and the program's stderr follows on a line of its
    // own.
    EXPECT_EQ(log.lines()[0], "  │ ⚠ polyrender exit=2: missing.obj");
    EXPECT_THAT(log.lines()[1], StartsWith("  │   stderr: ERROR: Cannot parse "));
}

TEST_F(RendererTest, StlFilesUnder134BytesAndMissingFilesStartNoRenderer) {
    fake("trirender", std::string(kRecordRun) + "; printf P > \"$2\"; echo '{}'");
    LogCapture log;
    // 80 header bytes, 4 count bytes and one 50-byte facet make 134, the smallest binary STL with
    // a triangle. The content here is just the letter x, so it is the size alone that decides
    // whether the program starts.
    write_file(path("133.stl"), std::string(133, 'x'));
    write_file(path("134.stl"), std::string(134, 'x'));
    EXPECT_FALSE(_native_parse_and_render(path("133.stl"), path("a.png")).thumb_ok);
    EXPECT_FALSE(_native_parse_and_render(path("absent.stl"), path("a.png")).thumb_ok);
    // This has to be checked before the 134-byte run, which creates the file.
    EXPECT_FALSE(fs::exists(path("runs")));
    EXPECT_TRUE(_native_parse_and_render(path("134.stl"), path("a.png")).thumb_ok);
    EXPECT_EQ(read_file(path("runs")), "run\n");
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RendererTest, NoRendererFoundGivesAnEmptyResultSilently) {
    LogCapture log;
    // 200 bytes get the STL past the size limit, so the empty result comes from the absent
    // program. The OBJ file is not even created.
    write_file(path("m.stl"), std::string(200, 'x'));
    const RenderResult stl = _native_parse_and_render(path("m.stl"), path("out/a.png"));
    const RenderResult obj = _native_parse_and_render_obj(path("m.obj"), path("out/a.png"));
    EXPECT_FALSE(stl.meta || stl.thumb_ok || obj.meta || obj.thumb_ok);
    // The missing program is noticed before the target folder is made, so a machine without
    // renderers gets no empty folders.
    EXPECT_FALSE(fs::exists(path("out")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

// What a single-file renderer does, and what the run must make of it. The
// output path holds a good thumbnail before every run.
struct SingleCase {
    const char* name;
    const char* script;
    bool meta;
    // This can be false while the thumbnail is NEW: a mapping error comes after the picture was
    // moved and still turns the whole result into a failure.
    bool thumb_ok;
    const char* thumbnail;  // the file at the output path afterwards
    // Compared as a whole, so an extra line or a different order fails the case.
    std::vector<std::string> log;
};

const char* const kJson = "echo '{\"triangle_count\":12,\"vertex_count\":12,\"is_binary\":1}'";

// The cases show three grades of trouble. A non-zero exit or a signal drops both results and keeps
// the old thumbnail; exit=-11 is the negated number of SIGSEGV. Text that does not parse as one
// JSON value, such as two objects in a row, costs only the record, so the picture counts and two
// lines are logged. JSON that parses but does not fit the record, such as an array or a voxel_grid
// of "x", raises a MappingError and returns neither, although the new picture is already in place.
// An empty picture file counts as none.
const std::vector<SingleCase> kStlCases = {
    {"ok", "echo '{\"triangle_count\":12}'; printf NEW > \"$2\"", true, true, "NEW", {}},
    {"json without png", kJson, true, false, "GOOD", {}},
    {"empty png", "echo '{}'; : > \"$2\"", true, false, "GOOD", {}},
    {"png without json",
     "printf NEW > \"$2\"",
     false,
     true,
     "NEW",
     {"  │ ⚠ Renderer: Thumb OK aber kein Meta für model.stl"}},
    {"garbage output",
     "echo 'not json'; printf NEW > \"$2\"",
     false,
     true,
     "NEW",
     {"  │ ⚠ Renderer JSON-Fehler: not json",
      "  │ ⚠ Renderer: Thumb OK aber kein Meta für model.stl"}},
    {"text after the object",
     "echo '{} {}'; printf NEW > \"$2\"",
     false,
     true,
     "NEW",
     {"  │ ⚠ Renderer JSON-Fehler: {} {}",
      "  │ ⚠ Renderer: Thumb OK aber kein Meta für model.stl"}},
    {"partial png then failure",
     "echo '{}'; printf PARTIAL > \"$2\"; echo 'ERROR: Cannot write PNG: x' >&2; exit 2",
     false,
     false,
     "GOOD",
     {"  │ ⚠ Renderer exit=2: model.stl", "  │   stderr: ERROR: Cannot write PNG: x"}},
    {"crash",
     "printf PARTIAL > \"$2\"; kill -SEGV $$",
     false,
     false,
     "GOOD",
     {"  │ ⚠ Renderer exit=-11: model.stl"}},
    {"json array",
     "echo '[1,2]'; printf NEW > \"$2\"",
     false,
     false,
     "NEW",
     {"  │ ⚠ Renderer Exception: MappingError: renderer output is not a JSON object"}},
    {"voxel grid not an integer",
     "echo '{\"voxel_grid\":\"x\"}'; printf NEW > \"$2\"",
     false,
     false,
     "NEW",
     {"  │ ⚠ Renderer Exception: MappingError: voxel_grid is not an integer: \"x\""}},
};

TEST_F(RendererTest, SingleFileRunOutcomes) {
    write_file(path("model.stl"), std::string(200, 'x'));
    for (const SingleCase& c : kStlCases) {
        fake("trirender", c.script);
        // Written anew for each case, since an earlier one may have left NEW here.
        write_file(path("thumb.png"), "GOOD");
        // A capture per case keeps the lines of earlier cases out of the comparison.
        LogCapture log;
        const RenderResult result = _native_parse_and_render(path("model.stl"), path("thumb.png"));
        EXPECT_EQ(result.meta.has_value(), c.meta) << c.name;
        EXPECT_EQ(result.thumb_ok, c.thumb_ok) << c.name;
        EXPECT_EQ(read_file(path("thumb.png")), c.thumbnail) << c.name;
        EXPECT_EQ(log.lines(), c.log) << c.name;
        EXPECT_THAT(staging_leftovers(), IsEmpty()) << c.name;
    }
}

TEST_F(RendererTest, ObjRunSaysPolyrenderAndNeverLogsAMissingRecord) {
    write_file(path("model.obj"), "v 0 0 0");
    fake("polyrender", "printf NEW > \"$2\"; echo 'oops' >&2; exit 3");
    LogCapture log;
    EXPECT_FALSE(_native_parse_and_render_obj(path("model.obj"), path("t.png")).thumb_ok);
    EXPECT_THAT(log.lines(),
                ElementsAre("  │ ⚠ polyrender exit=3: model.obj", "  │   stderr: oops"));
    // Exit 0 with a picture but no JSON. The same situation logs a line for an STL file; here the
    // count stays at the two lines of the first run, because one capture covers both.
    fake("polyrender", "printf NEW > \"$2\"");
    const RenderResult silent = _native_parse_and_render_obj(path("model.obj"), path("t.png"));
    EXPECT_FALSE(silent.meta);
    EXPECT_TRUE(silent.thumb_ok);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(RendererTest, SingleFileRunTimesOutAndLeavesNothingBehind) {
    write_file(path("model.obj"), "v 0 0 0");
    fake("polyrender", kHang);
    LogCapture log;
    const fs::path input = path("Modell\t.obj");  // staged, so a temporary link exists
    fs::copy_file(path("model.obj"), input);
    const RenderResult result =
        _native_parse_and_render_obj(input, path("t.png"), 256, 500000, 0.5);
    EXPECT_FALSE(result.meta || result.thumb_ok);
    // The message shows the original name with its tab, not the temporary one handed to the
    // program.
    EXPECT_THAT(log.lines(), ElementsAre("  │ ⚠ polyrender TIMEOUT (0.5s): Modell\t.obj"));
    EXPECT_THAT(staging_leftovers(), IsEmpty());
    // The hanging script has a child of its own. It must be gone too, so ending just the direct
    // process at the time limit would not be enough.
    EXPECT_TRUE(process_ended(read_file(path("child.pid")).substr(0, 20)));
}

TEST_F(RendererTest, SingleFileRunPassesItsArgumentsAndCutsStderr) {
    write_file(path("model.stl"), std::string(200, 'x'));
    // printf pads a zero to 250 digits and tr turns them into the letter e, giving a stderr text
    // longer than the 200 characters the log keeps.
    fake("trirender", "echo \"$@\" > \"$FAKE_DIR/args\"; printf '%0250d' 0 | tr 0 e >&2; exit 1");
    LogCapture log;
    _native_parse_and_render(path("model.stl"), path("t.png"), 4000, 7);
    // model.stl is an acceptable name and goes through unstaged. The input path stands where the
    // triangle run puts --stdin, so the output is the second argument in both forms, and --info is
    // added.
    EXPECT_THAT(read_file(path("args")),
                testing::MatchesRegex(".*/model\\.stl /.*/brml_out_[0-9a-f]+\\.png 4000 --info "
                                      "--max-tris 7\n"));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "  │   stderr: " + std::string(200, 'e'));
}

// The record built from the renderer's JSON object, table of objects.
TEST_F(RendererTest, MeshRecordsTakeTheirKeysWithDefaults) {
    struct Case {
        std::string info;
        std::string stl;  // to_json of the STL record
        std::string obj;  // to_json of the OBJ record
    };
    // Missing keys become zeros, and unknown ones such as extra are dropped. is_binary defaults to
    // true for STL but is false for OBJ even when the program reports 1. voxel_grid arrives
    // unsigned and is kept as the signed 64-bit number with the same bits: 18446744073709551615 is
    // 2^64-1 and becomes -1, while 9223372036854775808 is 2^63 and becomes the lowest signed
    // value.
    const std::vector<Case> cases = {
        {"{}",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":true,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"non_manifold_edges":0,"flipped_normals":0,"degenerate_tris":0,"voxel_grid":0})",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":false,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"voxel_grid":0})"},
        {R"({"triangle_count":3,"vertex_count":5,"is_binary":0,"bbox":[1.5,2.0,3.0],"center":[0.75,1.0,1.5],"mins":[0.0,0.0,0.0],"maxs":[1.5,2.0,3.0],"non_manifold_edges":4,"flipped_normals":5,"degenerate_tris":6,"voxel_grid":18446744073709551615,"extra":1})",
         R"({"triangle_count":3,"vertex_count":5,"is_binary":false,"bbox":[1.5,2.0,3.0],"center":[0.75,1.0,1.5],"mins":[0.0,0.0,0.0],"maxs":[1.5,2.0,3.0],"non_manifold_edges":4,"flipped_normals":5,"degenerate_tris":6,"voxel_grid":-1})",
         R"({"triangle_count":3,"vertex_count":5,"is_binary":false,"bbox":[1.5,2.0,3.0],"center":[0.75,1.0,1.5],"mins":[0.0,0.0,0.0],"maxs":[1.5,2.0,3.0],"voxel_grid":-1})"},
        {R"({"is_binary":1,"voxel_grid":9223372036854775808})",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":true,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"non_manifold_edges":0,"flipped_normals":0,"degenerate_tris":0,"voxel_grid":-9223372036854775808})",
         R"({"triangle_count":0,"vertex_count":0,"is_binary":false,"bbox":[0.0,0.0,0.0],"center":[0.0,0.0,0.0],"mins":[0.0,0.0,0.0],"maxs":[0.0,0.0,0.0],"voxel_grid":-9223372036854775808})"},
    };
    write_file(path("model.stl"), std::string(200, 'x'));
    // The JSON travels in an environment variable and is printed through %s, so its quotes need no
    // shell escaping and the scripts can stay the same for all cases.
    const char* script = "printf '%s\\n' \"$FAKE_JSON\"; printf P > \"$2\"";
    fake("trirender", script);
    fake("polyrender", script);
    for (const Case& c : cases) {
        ::setenv("FAKE_JSON", c.info.c_str(), 1);
        const RenderResult stl = _native_parse_and_render(path("model.stl"), path("t.png"));
        // The fake does not read its input, so the STL file serves here too and the two records
        // differ only through their mapping.
        const RenderResult obj = _native_parse_and_render_obj(path("model.stl"), path("t.png"));
        ASSERT_TRUE(stl.meta && obj.meta) << c.info;
        // dump() compares text, which also pins the key order and that 0.0 is not written as 0.
        EXPECT_EQ(to_json(*stl.meta).dump(), c.stl);
        EXPECT_EQ(to_json(*obj.meta).dump(), c.obj);
    }
}

}  // namespace
