/*
 * Tests how STL files are told apart as binary or ASCII, and how each reader fills a Model from
 * them. Most tests build the bytes in memory, write them to a temporary folder and pass the path
 * to a reader, through read_bytes where a fresh model is enough. The readers return 0 or -1, and
 * several cases fix that damaged input still counts as success with fewer triangles. The last test
 * reads one real torus in both forms and compares the corners.
 */
#include "renderers/stl_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "renderers/mesh_fixtures.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using namespace renderers;
using render_test::ascii_stl;
using render_test::binary_stl;
using render_test::tri;
using test_support::TempFolder;
using test_support::write_file;

using render_test::kOneTriangle;

using Reader = int (*)(const char*, Model&);

// Writes the bytes to a file and reads it with the reader into a new model,
// expecting the reader's result.
Model read_bytes(Reader reader, const std::string& bytes, int expected_result,
                 const std::string& name = "") {
    // The folder goes away when the function returns, so the model has to hold everything it needs
    // by then.
    TempFolder dir;
    std::string path = dir.file("input.stl");
    write_file(path, bytes);
    Model model;
    model_init(model);
    EXPECT_EQ(reader(path.c_str(), model), expected_result) << name;
    return model;
}

// Triangle i lies at height z = i, which makes each one different and its place in the file
// visible.
std::vector<Triangle> numbered_triangles(int count) {
    std::vector<Triangle> tris;
    for (int i = 0; i < count; ++i) {
        float z = static_cast<float>(i);
        tris.push_back(tri({0, 0, z}, {1, 0, z}, {0, 1, z}, {0, 0, 1}));
    }
    return tris;
}

TEST(StlDetectionTest, ChoosesBinaryOrAscii) {
    TempFolder dir;
    std::string solid_binary = binary_stl(numbered_triangles(3), -1, "solid but binary");
    // The trailing spaces bring the text to 140 bytes. Without them it would be under 84 bytes,
    // and such a file is taken for binary whatever it says.
    std::string upper_keywords =
        "solid x\nFACET NORMAL 0 0 1\nVERTEX 0 0 0\n" + std::string(100, ' ');
    struct Case {
        const char* name;
        std::string bytes;
        int binary;
    };
    // The three numbered triangles take 84 + 3 * 50 = 234 bytes. With a header starting with
    // "solid", 234 and 236 bytes still pass as binary, but 237 does not.
    const Case cases[] = {
        {"plain binary", binary_stl(numbered_triangles(2)), 1},
        {"binary with a solid header and a fitting size", solid_binary, 1},
        {"the same, 3 bytes longer", solid_binary + "abc", 0},
        {"the same, 2 bytes longer", solid_binary + "ab", 1},
        {"ascii", ascii_stl(numbered_triangles(2)), 0},
        {"ascii keywords in upper case", upper_keywords, 0},
        {"upper-case SOLID that fits no binary layout", "SOLID x\n" + std::string(200, 'y'), 1},
        {"shorter than 84 bytes", "solid x facet normal", 1},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("detect.stl");
        write_file(path, c.bytes);
        EXPECT_EQ(is_binary_stl(path.c_str()), c.binary) << c.name;
    }
    // A file that is not there gets the same answer as one that is too short.
    EXPECT_EQ(is_binary_stl(dir.file("missing.stl").c_str()), 1);
}

TEST(StlBinaryTest, ReadsRecordsInOrder) {
    Model model = read_bytes(parse_stl_binary, binary_stl(kOneTriangle), 0);
    ASSERT_EQ(model.count(), 1);
    EXPECT_EQ(model.is_binary, 1);
    EXPECT_EQ(model.vertex_count, 1);
    EXPECT_EQ(model.tris[0].p2[1], 2.0f);
    EXPECT_EQ(model.tris[0].normal[2], 1.0f);
    EXPECT_EQ(model.max_y, 2.0f);
}

TEST(StlBinaryTest, CountsAndTruncation) {
    TempFolder dir;
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        int count;
        int is_binary;
    };
    // Seven records make 84 + 350 = 434 bytes. Cutting 25 leaves 409, and (409 - 84) / 50 is 6.5:
    // six whole records are kept and the half one is dropped.
    std::string seven = binary_stl(numbered_triangles(7));
    // A count larger than the data is no error, and the reader keeps the records it finds. Only a
    // count above 50,000,000 is refused, and that exact value still passes. With a count of 0 the
    // read succeeds but is_binary stays 0.
    const Case cases[] = {
        {"count 0", binary_stl({}), 0, 0, 0},
        {"cut in the middle of the 7th record", seven.substr(0, seven.size() - 25), 0, 6, 1},
        {"header claims 1000, 3 records present", binary_stl(numbered_triangles(3), 1000), 0, 3, 1},
        {"header claims the limit, 1 record present", binary_stl(numbered_triangles(1), 50'000'000),
         0, 1, 1},
        {"count above the limit", binary_stl(numbered_triangles(1), 50'000'001), -1, 0, 0},
        {"header claims 4294967295", binary_stl(numbered_triangles(1), 4294967295LL), -1, 0, 0},
        {"shorter than 84 bytes", std::string(83, 'x'), -1, 0, 0},
    };
    for (const Case& c : cases) {
        Model model = read_bytes(parse_stl_binary, c.bytes, c.result, c.name);
        EXPECT_EQ(model.count(), c.count) << c.name;
        EXPECT_EQ(model.vertex_count, c.count) << c.name;
        EXPECT_EQ(model.is_binary, c.is_binary) << c.name;
    }
    Model model;
    model_init(model);
    EXPECT_EQ(parse_stl_binary(dir.file("missing.stl").c_str(), model), -1);
}

TEST(StlBinaryTest, NanCoordinateIsKeptButNeverMovesTheBox) {
    Model model =
        read_bytes(parse_stl_binary, binary_stl({tri({NAN, 1, 1}, {2, 2, 2}, {3, 3, 3})}), 0);
    EXPECT_TRUE(std::isnan(model.tris[0].p0[0]));
    // Only the NaN itself is left out of the box, not its whole corner: min_x comes from the
    // second corner, while min_y = 1 still comes from the first.
    EXPECT_EQ(model.min_x, 2.0f);
    EXPECT_EQ(model.min_y, 1.0f);
}

TEST(StlAsciiTest, ReadsFacetsLikeTheBinaryReader) {
    std::vector<Triangle> tris = {tri({0, 0, 0}, {1.5f, 0, 0}, {0, 2, 0}, {0, 0, 1}),
                                  tri({-1, -2, -3}, {4e-3f, 5e2f, 6}, {7, 8, 9}, {0.5f, -0.5f, 0})};
    Model model = read_bytes(parse_stl_ascii, ascii_stl(tris), 0);
    ASSERT_EQ(model.count(), 2);
    EXPECT_EQ(model.vertex_count, 2);
    EXPECT_EQ(model.is_binary, 0);
    // Compares bit for bit, normals included, so the ASCII text must carry enough digits to
    // restore each float exactly.
    EXPECT_EQ(std::memcmp(model.tris.data(), tris.data(), 2 * sizeof(Triangle)), 0);
}

TEST(StlAsciiTest, LineVariants) {
    struct Case {
        const char* name;
        std::string text;
        int count;
    };
    // Every case expects the result 0: text without a complete facet is an empty model, not a
    // failure. Keywords count only in lower case here, although is_binary_stl also takes
    // upper-case ones as a sign of ASCII.
    const Case cases[] = {
        {"tabs, no outer loop, no endsolid",
         "solid t\n\tfacet normal 0 0 1\n\t\tvertex 0 0 0\n\t\tvertex 1 0 0\n\t\tvertex 0 1 "
         "0\n\tendfacet\n",
         1},
        {"CR LF line ends",
         "solid t\r\nfacet normal 0 0 1\r\nvertex 0 0 0\r\nvertex 1 0 0\r\nvertex 0 1 "
         "0\r\nendfacet\r\n",
         1},
        {"only two vertex lines",
         "solid t\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\n", 0},
        {"upper-case keywords",
         "solid t\nFACET NORMAL 0 0 1\nVERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 0 1 0\nENDFACET\n", 0},
        {"no facets at all", "solid empty\nendsolid empty\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_bytes(parse_stl_ascii, c.text, 0, c.name).count(), c.count) << c.name;
    }
}

TEST(StlAsciiTest, MissingValuesKeepWhatThePreviousFacetLeft) {
    // In the second facet, "facet normal 0 1" leaves the old z of 1, "vertex 9" replaces only x
    // and keeps 2 and 3, and "vertex x y z" keeps 4 5 6. A vertex line without numbers still uses
    // up its place, so "0 0 0" becomes the third corner.
    std::string text =
        "solid t\n"
        "facet normal 0 0 1\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nvertex 10 11 12\nendfacet\n"
        "facet normal 0 1\nvertex 9\nvertex x y z\nvertex 0 0 0\nendfacet\n";
    Model model = read_bytes(parse_stl_ascii, text, 0);
    ASSERT_EQ(model.count(), 2);
    // The fourth vertex line of the first facet is ignored.
    EXPECT_EQ(model.tris[0].p2[0], 7.0f);
    const Triangle& second = model.tris[1];
    EXPECT_EQ(second.normal[0], 0.0f);
    EXPECT_EQ(second.normal[1], 1.0f);
    EXPECT_EQ(second.normal[2], 1.0f);
    EXPECT_EQ(second.p0[0], 9.0f);
    EXPECT_EQ(second.p0[1], 2.0f);
    EXPECT_EQ(second.p1[0], 4.0f);
    EXPECT_EQ(second.p2[2], 0.0f);
}

TEST(StlAsciiTest, LongLinesArriveInPiecesOf511Characters) {
    // A vertex keyword 511 characters into a line starts a piece of its own.
    std::string padding = "facet normal 0 0 1" + std::string(511 - 18, ' ');
    // The facet text has 18 characters and the padding 493, together 511, so the first vertex
    // opens the second piece. If it went unnoticed, the facet would have two vertices and the
    // count would be 0.
    std::string text =
        "solid t\n" + padding + "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n";
    EXPECT_EQ(read_bytes(parse_stl_ascii, text, 0).count(), 1);
}

TEST(StlAsciiTest, TriangleLimitMakesTheReadFail) {
    TempFolder dir;
    std::string path = dir.file("many.stl");
    write_file(path, ascii_stl(numbered_triangles(5)));
    Model model;
    // Set before model_init, which therefore has to leave the limit alone. Five triangles fail
    // with a limit of 4 and pass with 5, so the limit itself is allowed.
    model.triangle_limit = 4;
    model_init(model);
    EXPECT_EQ(parse_stl_ascii(path.c_str(), model), -1);
    model.triangle_limit = 5;
    model_init(model);
    EXPECT_EQ(parse_stl_ascii(path.c_str(), model), 0);
    // The model is used a second time, so exactly 5 also shows that nothing of the failed read is
    // left in it.
    EXPECT_EQ(model.count(), 5);
}

TEST(StlReadTest, AsciiTorusGivesTheTrianglesOfTheBinaryTorus) {
    Model binary, ascii;
    ASSERT_EQ(read_stl_file(test_support::real_file("torus.stl").c_str(), binary), 0);
    ASSERT_EQ(read_stl_file(test_support::real_file("torus_ascii.stl").c_str(), ascii), 0);
    EXPECT_EQ(binary.is_binary, 1);
    EXPECT_EQ(ascii.is_binary, 0);
    ASSERT_EQ(binary.count(), 3072);
    ASSERT_EQ(ascii.count(), 3072);
    for (int i = 0; i < binary.count(); ++i) {
        // Nine floats from p0 cover the three corners, which relies on p0, p1 and p2 lying next to
        // each other in Triangle. Normals are not compared. ASSERT stops at the first difference,
        // where EXPECT could print thousands.
        ASSERT_EQ(std::memcmp(binary.tris[i].p0, ascii.tris[i].p0, 9 * sizeof(float)), 0) << i;
    }
}

}  // namespace
