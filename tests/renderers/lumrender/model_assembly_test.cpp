// Where lumrender places the meshes: build items, components, transforms.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using namespace lumrender_test;
using test_support::TempFolder;

// Renders small models whose placement can be worked out by hand and compares the reported bounds,
// triangle count and object names with the expected ones. Each case holds the model text for
// standard input next to its expected figures, and one parameterized test runs them all. Two
// single tests add what the table does not cover: the warning for a missing object and a deep
// chain of components. The pictures are written to a temporary folder but not looked at.
struct PlacementCase {
    const char* what;
    std::string input;
    std::vector<double> mins;
    std::vector<double> maxs;
    int triangles;
    std::vector<std::string> names;
};

// GoogleTest finds this overload by argument lookup and prints the label in its messages instead
// of the raw bytes of the struct.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.what; }

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, PutsTheMeshesWhereTheModelSays) {
    TempFolder dir;
    const PlacementCase& c = GetParam();
    ProcessResult result = render(c.input, (dir / "out.png").string(), 64);
    json meta = figures(result);
    // Exact equality works because the cases use small whole numbers, which doubles hold without
    // rounding.
    EXPECT_EQ(triple(meta, "mins"), c.mins);
    EXPECT_EQ(triple(meta, "maxs"), c.maxs);
    EXPECT_EQ(meta.at("triangle_count"), c.triangles);
    std::vector<std::string> names;
    for (const json& entry : meta.at("objects")) names.push_back(entry.at("name"));
    // The vectors are compared in order, so this also checks that the entries follow the order in
    // which the model places them.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(meta.at("object_count"), c.names.size());
}

// The turned cube maps x to y and y to minus x, so its x range 0..1 becomes -1..0, and adding 10
// gives 9..10. In the nested case object 2 spans 0..11 in x; doubling makes it 0..22, with 0..2 in
// y and z, and the lift puts z at 5..7. The plain cube beside it brings the lower z bound back to
// 0. Three cubes of 12 triangles make 36.
INSTANTIATE_TEST_SUITE_P(
    Models, Placement,
    testing::Values(
        PlacementCase{"build item moved",
                      model_doc(kUnitCube, build(item("1", moved(3, 4, 5)))),
                      {3, 4, 5},
                      {4, 5, 6},
                      12,
                      {"unit"}},
        // Row vectors: the x axis turns into y, and the translation comes last.
        PlacementCase{"build item turned",
                      model_doc(kUnitCube, build(item("1", "0 1 0 -1 0 0 0 0 1 10 0 0"))),
                      {9, 0, 0},
                      {10, 1, 1},
                      12,
                      {"unit"}},
        // Object 3 scales object 2 (two cubes, one moved by 10 in x) by 2;
        // the item lifts it by 5; a plain unit cube stands beside it.
        PlacementCase{
            "nested components",
            model_doc(kUnitCube +
                          components_object("2", component("1") + component("1", moved(10, 0, 0))) +
                          components_object("3", component("2", "2 0 0 0 2 0 0 0 2 0 0 0"), "pair"),
                      build(item("3", moved(0, 0, 5)) + item("1"))),
            {0, 0, 0},
            {22, 2, 7},
            36,
            {"pair", "unit"}},
        PlacementCase{
            "no build: every mesh object, not the assemblies",
            model_doc(kUnitCube + components_object("2", component("1", moved(50, 0, 0))) +
                          mesh_object("3", cube(2)),
                      ""),
            {0, 0, 0},
            {2, 2, 2},
            24,
            {"unit", "Object 2"}},
        PlacementCase{"a missing object is left out",
                      model_doc(kUnitCube, build(item("7") + item("1"))),
                      {0, 0, 0},
                      {1, 1, 1},
                      12,
                      {"unit"}},
        // Two documents, as the 3MF parser hands them over: the main model
        // with its own object 1 and a part whose object 1 is a bigger cube.
        // A component with a path looks in the other parts first; one
        // without looks in its own document first.
        PlacementCase{
            "documents one after another",
            model_doc(mesh_object("1", cube(1)) +
                          components_object("5", component("1", "", "/3D/Objects/part.model"),
                                            "from part") +
                          components_object("6", component("1"), "own"),
                      build(item("5") + item("6", moved(-1, -1, -1)))) +
                model_doc(mesh_object("1", cube(3)), ""),
            {-1, -1, -1},
            {3, 3, 3},
            24,
            {"from part", "own"}},
        PlacementCase{
            "namespace prefixes are read as well",
            "<m:model "
            "xmlns:m=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><m:resources>"
            "<m:object id=\"1\"><m:mesh><m:vertices><m:vertex x=\"0\" y=\"0\" z=\"0\"/><m:vertex "
            "x=\"+2\" y=\"0\" z=\"0\"/>"
            "<m:vertex x=\"0\" y=\"2e0\" z=\" 1 \"/></m:vertices><m:triangles><m:triangle v1=\"0\" "
            "v2=\"1\" v3=\"2\"/>"
            "</m:triangles></m:mesh></m:object></m:resources><m:build><m:item "
            "objectid=\"1\"/></m:build></m:model>",
            {0, 0, 0},
            {2, 2, 1},
            1,
            {"Object 1"}},
        // The model data arrive as UTF-8 whatever the declaration says.
        PlacementCase{
            "UTF-8 whatever the declaration says",
            declared_as("ISO-8859-1", model_doc(mesh_object("1", cube(), "W\xC3\xBCrfel"))),
            {0, 0, 0},
            {1, 1, 1},
            12,
            {"W\xC3\xBCrfel"}}),
    [](const testing::TestParamInfo<PlacementCase>& test) {
        // GoogleTest wants names of letters, digits and underscores, so "build item moved" becomes
        // build_item_moved. Two labels that differ only in punctuation would end up with the same
        // name, which GoogleTest rejects. The cast to unsigned char is needed because isalnum is
        // undefined for negative values.
        std::string name;
        for (const char* p = test.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(Lumrender, MissingObjectIsNamedOnStandardError) {
    TempFolder dir;
    // The item with the unknown id comes first, so the run has to go on past it to reach the cube.
    ProcessResult result =
        render(model_doc(kUnitCube, build(item("7") + item("1"))), (dir / "out.png").string(), 64);
    // A missing object is a warning and not an error as long as something else can be drawn.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.err.find("WARNING: build item refers to a missing object 7"),
              std::string::npos)
        << result.err;
}

TEST(Lumrender, NestingWithinTheLimitIsDrawn) {
    TempFolder dir;
    // Twelve triangles are one cube, so the chain of levels must neither lose the mesh nor repeat
    // it.
    json meta = figures(render(nested(30), (dir / "out.png").string(), 64));
    EXPECT_EQ(meta.at("triangle_count"), 12);
}

}  // namespace
