// lumrender draws a placed model exactly as trirender draws the same mesh,
// and pictures of the single objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using namespace lumrender_test;
using test_support::built_program;
using test_support::real_file;
using test_support::TempFolder;

// Draws the same torus with trirender from its STL file and with lumrender from a model document,
// and expects equal figures and identical PNG bytes. The comparison runs for several picture sizes
// and triangle budgets. Further tests cover the pictures of single objects, which are numbered by
// their place in the build and stop after fifty.
struct DrawCase {
    int size;
    int max_tris;
};

class SameAsTrirender : public testing::TestWithParam<DrawCase> {};

TEST_P(SameAsTrirender, TorusInsideAModelGivesTrirendersFiguresAndPicture) {
    TempFolder dir;
    const DrawCase c = GetParam();
    const std::string budget = std::to_string(c.max_tris);
    ProcessResult stl =
        run({built_program("trirender"), real_file("torus.stl"), (dir / "stl.png").string(),
             std::to_string(c.size), "--info", "--max-tris", budget});
    ProcessResult tmf = render(model_doc(torus_xml(), build(item("1"))), (dir / "3mf.png").string(),
                               c.size, {"--max-tris", budget});
    json expected = figures(stl);
    json actual = figures(tmf);
    std::vector<std::string> members;
    // The plain json type sorts its keys, so the output is parsed again into an ordered one to
    // check the order of the members.
    const auto ordered = nlohmann::ordered_json::parse(tmf.out);
    for (const auto& member : ordered.items()) members.push_back(member.key());
    EXPECT_EQ(members,
              (std::vector<std::string>{"triangle_count", "vertex_count", "object_count", "bbox",
                                        "center", "mins", "maxs", "objects", "voxel_grid"}));

    // Object count, object list and vertex count are checked separately below, against values
    // worked out for the model.
    for (const char* key : {"triangle_count", "bbox", "center", "mins", "maxs", "voxel_grid"}) {
        EXPECT_EQ(actual.at(key), expected.at(key)) << key;
    }
    EXPECT_EQ(actual.at("object_count"), 1);
    EXPECT_EQ(actual.at("objects"),
              json::parse(R"([{"name":"torus","tri_start":0,"tri_end":3072}])"));
    // The vertex list is flat with three floats per vertex, hence the division by 3.
    EXPECT_EQ(actual.at("vertex_count"),
              indexed_mesh(read_stl(real_file("torus.stl"))).vertices.size() / 3);
    const std::string picture = test_support::read_file(dir / "3mf.png");
    EXPECT_EQ(png_size(dir / "3mf.png"), std::make_pair(uint32_t(c.size), uint32_t(c.size)));
    EXPECT_TRUE(picture == test_support::read_file(dir / "stl.png"))
        << "PNG bytes differ from trirender's";
    EXPECT_EQ(tmf.err, "");
}

// The torus has 3072 triangles, so 500000 leaves room to spare while 1000 and 2000 lie below its
// count.
INSTANTIATE_TEST_SUITE_P(SizesAndBudgets, SameAsTrirender,
                         testing::Values(DrawCase{256, 500000}, DrawCase{128, 1000},
                                         DrawCase{64, 2000}));

TEST(Lumrender, ObjectPictureOfAnEntryIsTrirendersPictureOfThatMesh) {
    TempFolder dir;
    run({built_program("trirender"), real_file("torus.stl"), (dir / "stl.png").string(), "96"});
    // Object 2 is placed before object 1, so the cube is entry 0 and the torus entry 1, whatever
    // their ids say.
    std::string xml = model_doc(torus_xml() + mesh_object("2", cube(5)),
                                build(item("2", moved(40, 0, 0)) + item("1")));
    // Left in the way of the second object's picture, which has to replace it.
    test_support::write_file(dir / "obj1.png", "stale picture");
    json result = figures(render(xml, (dir / "all.png").string(), 96,
                                 {"--per-object", (dir / "obj").string(), "--max-tris", "500000"}));

    // Ranges are half open and follow on: the cube takes 0 to 12 and the torus 12 to 12 + 3072 =
    // 3084.
    EXPECT_EQ(result.at("objects"), json::parse(R"([{"name":"Object 1","tri_start":0,"tri_end":12},
                                                     {"name":"torus","tri_start":12,"tri_end":3084}])"));
    EXPECT_EQ(png_size(dir / "obj0.png"), std::make_pair(96u, 96u));
    // The cube 40 units away must not affect the torus's own picture.
    EXPECT_TRUE(test_support::read_file(dir / "obj1.png") ==
                test_support::read_file(dir / "stl.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "obj2.png"));
}

TEST(Lumrender, ObjectPicturesStopAtFifty) {
    TempFolder dir;
    std::string items;
    // Unit cubes at steps of 2 leave gaps between them.
    for (int i = 0; i < 51; ++i) {
        items += item("1", moved(2 * i, 0, 0));
    }
    json result =
        figures(render(model_doc(mesh_object("1", cube()), build(items)),
                       (dir / "all.png").string(), 32, {"--per-object", (dir / "o").string()}));
    // The limit concerns only the object pictures; the figures still count all 51 cubes.
    EXPECT_EQ(result.at("object_count"), 51);
    EXPECT_EQ(result.at("triangle_count"), 51 * 12);
    // Numbering starts at 0, so the fiftieth picture is number 49.
    EXPECT_TRUE(std::filesystem::exists(dir / "o49.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "o50.png"));
}

}  // namespace
