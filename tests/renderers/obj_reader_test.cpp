/*
 * Runs short OBJ texts through parse_obj and checks the triangles, counts, normals and box that
 * come out. read_obj writes the text to a temporary file and parses it into a new Model. For the
 * face tests, corner_numbers then turns coordinates back into vertex numbers, so that the expected
 * triangles can be written just as the face line names them. The limit test calls parse_obj
 * directly, because it needs the failure result and reuses one model.
 */
#include "renderers/obj_reader.h"

#include <gtest/gtest.h>

#include <array>

#include "support/temp_folder.h"

namespace {

using namespace renderers;
using test_support::TempFolder;
using test_support::write_file;

// The five positions must stay distinct and match the table in corner_numbers, which identifies a
// vertex by its position alone.
const char* kFiveVertices = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n";

Model read_obj(const std::string& text) {
    TempFolder dir;
    std::string path = dir.file("mesh.obj");
    write_file(path, text);
    Model model;
    // A failed parse is reported without ending the test, and the model is returned as it stands.
    EXPECT_EQ(parse_obj(path.c_str(), model), 0);
    return model;
}

// The 1-based vertex numbers of each triangle, read back from the corners of
// the five vertices above.
std::vector<std::array<int, 3>> corner_numbers(const Model& model) {
    const float vertices[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}};
    auto number = [&](const float* p) {
        for (int i = 0; i < 5; ++i) {
            if (p[0] == vertices[i][0] && p[1] == vertices[i][1] && p[2] == vertices[i][2]) {
                return i + 1;
            }
        }
        // Zero is no valid 1-based number, so an unknown corner cannot match an expected one.
        return 0;
    };
    std::vector<std::array<int, 3>> numbers;
    for (const Triangle& t : model.tris) {
        numbers.push_back({number(t.p0), number(t.p1), number(t.p2)});
    }
    return numbers;
}

TEST(ObjReaderTest, FaceLines) {
    using Numbers = std::vector<std::array<int, 3>>;
    struct Case {
        const char* face;
        Numbers triangles;
    };
    // Faces are split as a fan around their first corner, and -1 means the latest vertex, here 5.
    // A 0 or a word is dropped before the fan is built, so "f 0 1 2 3" still gives 1 2 3. A number
    // out of range keeps its place and costs the triangles that touch it: "f 1 2 9 3 4" loses 1 2
    // 9 and 1 9 3 but keeps 1 3 4.
    const Case cases[] = {
        {"f 1 2 3 4", {{1, 2, 3}, {1, 3, 4}}},
        {"f -3 -2 -1", {{3, 4, 5}}},
        {"f 1/1/1 2/2/2 3/3/3", {{1, 2, 3}}},
        {"f 1//1 2//2 3//3", {{1, 2, 3}}},
        {"f 1/7 2/7 3/7", {{1, 2, 3}}},
        {"f 0 1 2 3", {{1, 2, 3}}},
        {"f 1 2 9", {}},
        {"f 1 2 3 9", {{1, 2, 3}}},
        {"f 1 2 9 3 4", {{1, 3, 4}}},
        {"f -9 1 2", {}},
        {"f 1 2", {}},
        {"f\t1\t2\t3", {{1, 2, 3}}},
        {"  f 1 2 3\r", {{1, 2, 3}}},
        {"f 1 x 2 3", {{1, 2, 3}}},
        {"fo 1 2 3", {}},
    };
    for (const Case& c : cases) {
        Model model = read_obj(std::string(kFiveVertices) + c.face + "\n");
        EXPECT_EQ(corner_numbers(model), c.triangles) << c.face;
        // Vertices count as read, even when the face yields no triangle.
        EXPECT_EQ(model.vertex_count, 5) << c.face;
        EXPECT_EQ(model.is_binary, 0) << c.face;
    }
}

// A face can use only the vertices read before it, so the order of lines matters.
TEST(ObjReaderTest, VertexLines) {
    struct Case {
        const char* text;
        int vertices;
        int triangles;
    };
    const Case cases[] = {
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 3, 1},
        {"v 0 0\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 3, 1},         // two numbers: no vertex
        {"v\t0 0 0\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 3, 1},      // tab after v: not a vertex
        {"v 0 0 0 1\nv 1 0 0 0.5 0.2 0.1\nv 0 1 0\nf 1 2 3\n", 3, 1},  // extra numbers ignored
        {"f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", 3, 0},                // face before its vertices
        {"# comment\nvt 0 0\nvn 0 0 1\ng part\nusemtl m\nv 0 0 0\n", 1, 0},
    };
    for (const Case& c : cases) {
        Model model = read_obj(c.text);
        EXPECT_EQ(model.vertex_count, c.vertices) << c.text;
        EXPECT_EQ(model.count(), c.triangles) << c.text;
    }
}

TEST(ObjReaderTest, SeventyIndicesUseTheFirst64) {
    std::string text;
    for (int i = 0; i < 70; ++i) {
        // x equals the zero-based vertex index, so the box shows which vertex was the last one
        // used.
        text += "v " + std::to_string(i) + " " + std::to_string(i * i % 7) + " 0\n";
    }
    text += "f";
    for (int i = 1; i <= 70; ++i) {
        text += " " + std::to_string(i);
    }
    Model model = read_obj(text + "\n");
    // A fan of 64 corners gives 64 - 2 = 62 triangles, and vertex 64 has x = 63.
    EXPECT_EQ(model.count(), 62);
    EXPECT_EQ(model.vertex_count, 70);
    EXPECT_EQ(model.max_x, 63.0f);
}

TEST(ObjReaderTest, NormalsFromTheWindingAndBoxFromUsedVertices) {
    Model model = read_obj("v 0 0 0\nv 2 0 0\nv 0 2 0\nv 100 100 100\nv 5 5 5\nf 1 2 3\nf 5 5 5\n");
    ASSERT_EQ(model.count(), 2);
    EXPECT_EQ(model.tris[0].normal[0], 0.0f);
    EXPECT_EQ(model.tris[0].normal[1], 0.0f);
    // The edges (2, 0, 0) and (0, 2, 0) have the cross product (0, 0, 4), which normalises to (0,
    // 0, 1).
    EXPECT_EQ(model.tris[0].normal[2], 1.0f);
    // Three equal corners: the normal stays the zero vector.
    EXPECT_EQ(model.tris[1].normal[0], 0.0f);
    EXPECT_EQ(model.tris[1].normal[2], 0.0f);
    // The unused vertex 4 does not widen the box.
    EXPECT_EQ(model.max_x, 5.0f);
    EXPECT_EQ(model.vertex_count, 5);
}

TEST(ObjReaderTest, FailsOnlyWhenUnreadableOrOverTheLimit) {
    TempFolder dir;
    Model model;
    EXPECT_EQ(parse_obj(dir.file("missing.obj").c_str(), model), -1);

    std::string path = dir.file("fan.obj");
    write_file(path, std::string(kFiveVertices) + "f 1 2 3 4 5\n");
    // Five corners make three triangles, one more than this limit allows.
    model.triangle_limit = 2;
    EXPECT_EQ(parse_obj(path.c_str(), model), -1);
    model.triangle_limit = 3;
    EXPECT_EQ(parse_obj(path.c_str(), model), 0);
    // The model is reused after the failed parse; a count of 3 shows that nothing from that
    // attempt was kept.
    EXPECT_EQ(model.count(), 3);
}

}  // namespace
