// The byte layout of the mesh stream lumrender writes for the 3D viewer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/zip_fixture.h"

namespace {

using namespace lumrender_test;
using test_support::TempFolder;
using zip_fixture::write_zip;

// Builds small archives, runs the mesh mode on them and compares the binary stream with bytes put
// together by hand or read back into objects. The two append helpers write 32-bit values in the
// machine's own byte order, which is how the expected stream is made. Besides the layout, the
// tests cover the decoding of names, models without a build section and the limit on the stream's
// length. The limit test first measures a full stream and then asks for exactly that many bytes
// and for one fewer.
void append_u32(std::string& out, uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), 4);
}
void append_f32(std::string& out, float value) {
    out.append(reinterpret_cast<const char*>(&value), 4);
}

TEST(Lumrender, MeshStreamLayoutWithComponentsInAnotherPart) {
    TempFolder dir;
    // The corners are (0,0,0), (1,0,0) and (0,2,0). Unequal sides make swapped axes show in the
    // expected floats.
    MeshXml triangle{{0, 0, 0, 1, 0, 0, 0, 2, 0}, {0, 1, 2}};
    // The main part has an object 1 of its own; the component's path names
    // the other part, whose object 1 is the triangle.
    std::string main_part = model_doc(
        mesh_object("1", cube()) +
            components_object("2",
                              component("1", moved(0, 0, 1), "/3D/Objects/part.model") +
                                  component("1", moved(5, 0, 0), "/3D/Objects/part.model"),
                              "W\xC3\xBCrfel"),
        build(item("2", "2 0 0 0 2 0 0 0 2 0 0 0")));
    const std::string archive = (dir / "model.3mf").string();
    // The main part is not listed first, so it has to be found by its name and not by its place in
    // the archive.
    write_zip(archive, {{"3D/Objects/part.model", model_doc(mesh_object("1", triangle), "")},
                        {"3D/3dmodel.model", main_part},
                        {"Metadata/thumbnail.png", "not read"}});
    ProcessResult result = parse_3mf_file(archive);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::string expected;
    append_u32(expected, 1);
    // The name length counts bytes, not letters: W, two bytes for the umlaut and four more letters
    // make 7.
    append_u32(expected, 7);
    expected += "W\xC3\xBCrfel";
    append_u32(expected, 6);
    // The component's move comes before the item's scale: (1,0,0) is moved to (1,0,1) and doubled
    // to (2,0,2).
    for (float v : {0.f, 0.f, 2.f, 2.f, 0.f, 2.f, 0.f, 4.f, 2.f}) append_f32(expected, v);
    // The second placement moves by 5 in x before doubling, so (1,0,0) becomes (6,0,0) and then
    // (12,0,0).
    for (float v : {10.f, 0.f, 0.f, 12.f, 0.f, 0.f, 10.f, 4.f, 0.f}) append_f32(expected, v);
    append_u32(expected, 2);
    // Both placements share one vertex list, so the second triangle's indices 0, 1, 2 are shifted
    // by the three vertices before them.
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u}) append_u32(expected, i);
    EXPECT_TRUE(result.out == expected) << "got " << result.out.size() << " bytes";
}

TEST(Lumrender, MeshStreamDecodesPartsAsTheyDeclare) {
    TempFolder dir;
    const std::string archive = (dir / "model.3mf").string();
    // The name holds the single byte FC, an umlaut in ISO-8859-1. The stream must carry it as the
    // UTF-8 pair C3 BC, so the part's declaration has to be followed.
    write_zip(archive,
              {{"3D/3dmodel.model",
                declared_as("ISO-8859-1", model_doc(mesh_object("1", cube(), "W\xFCrfel")))}});
    ProcessResult result = parse_3mf_file(archive);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<BinObject> objects = read_model_bin(result.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].name, "W\xC3\xBCrfel");
}

TEST(Lumrender, MeshStreamWithoutBuildHasEveryMeshObjectUnmoved) {
    TempFolder dir;
    const std::string archive = (dir / "model.3mf").string();
    // Object 3 only assembles object 1 and is left out without a build section, so its move by 9
    // must not show anywhere.
    write_zip(archive, {{"3D/3dmodel.model",
                         model_doc(mesh_object("1", cube(), "a") + mesh_object("2", cube(2)) +
                                       components_object("3", component("1", moved(9, 9, 9))),
                                   "")}});
    ProcessResult result = parse_3mf_file(archive);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<BinObject> objects = read_model_bin(result.out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].name, "a");
    EXPECT_EQ(objects[1].name, "Object 2");
    EXPECT_EQ(objects[1].vertices, cube(2).vertices);
    EXPECT_EQ(objects[1].triangles, cube(2).triangles);
}

// The stream's length is known before it is written: one byte above the
// limit and nothing is written; at the limit the stream is whole.
TEST(Lumrender, MeshStreamStaysWithinMaxBytes) {
    TempFolder dir;
    const std::string archive = (dir / "model.3mf").string();
    std::string placements;
    // Fifty placements of a 12-triangle cube give the 600 triangles that the error message names.
    for (int i = 0; i < 50; ++i) placements += component("1", moved(i, 0, 0));
    write_zip(archive, {{"3D/3dmodel.model",
                         model_doc(mesh_object("1", cube()) + components_object("2", placements),
                                   build(item("2")))}});
    const ProcessResult whole = parse_3mf_file(archive);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    // The limit is taken from a measured stream, so the test does not repeat the size arithmetic.
    const std::string size = std::to_string(whole.out.size());

    const ProcessResult at_limit = parse_3mf_file(archive, {"--max-bytes", size});
    EXPECT_EQ(at_limit.exit_code, 0) << at_limit.err;
    EXPECT_TRUE(at_limit.out == whole.out);

    const ProcessResult above =
        parse_3mf_file(archive, {"--max-bytes", std::to_string(whole.out.size() - 1)});
    // Going over the limit has its own exit code, apart from 1 for a wrong command line.
    EXPECT_EQ(above.exit_code, 4);
    EXPECT_EQ(above.out, "");
    EXPECT_EQ(above.err, "ERROR: The mesh stream of 600 triangles takes " + size +
                             " bytes, more than " + std::to_string(whole.out.size() - 1) + "\n");

    // In turn: no value, zero, trailing letters, a negative number, a surplus word and an option
    // this mode does not take.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--max-bytes"},
                                                  {"--max-bytes", "0"},
                                                  {"--max-bytes", "12x"},
                                                  {"--max-bytes", "-5"},
                                                  {"--max-bytes", "5", "extra"},
                                                  {"--max-tris", "5"}}) {
        const ProcessResult refused = parse_3mf_file(archive, words);
        EXPECT_EQ(refused.exit_code, 1) << testing::PrintToString(words);
        EXPECT_NE(refused.err.find("--max-bytes"), std::string::npos);
    }
}

}  // namespace
