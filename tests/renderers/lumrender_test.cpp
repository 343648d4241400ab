// lumrender run as a process: render mode against trirender on the same
// mesh, components and transforms, object pictures, damaged input, and the
// byte layout of the mesh stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "renderers/mesh.h"
#include "renderers/stl_reader.h"
#include "support/png_picture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/zip_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::ProcessOptions;
using platform::ProcessResult;
using test_support::built_program;
using test_support::real_file;
using test_support::TempFolder;
using zip_fixture::find_entry;
using zip_fixture::read_zip;
using zip_fixture::write_zip;

// Drives the lumrender program from outside: helpers put model XML together, pass it to a child
// process and read back its JSON figures, its PNG files or its binary mesh stream. Render mode
// gets the XML on standard input, and the mesh mode gets a 3MF archive, either as data or as an
// open file. The tests compare the results with trirender's drawing of the same mesh, with
// placements worked out by hand, or with expected exit codes and messages. Each test that writes
// files uses its own TempFolder, and the fixed model texts are shared constants.
ProcessResult run(std::vector<std::string> argv, const std::string& input = {}) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_data = input;
    options.timeout = 120s;  // a hang fails the test instead of blocking it
    return platform::run_process(options);
}

// The arguments in `extra` replace the default, they do not add to it. A caller that passes only
// --per-object therefore runs with lumrender's own triangle budget instead of 500000.
ProcessResult render(const std::string& xml, const std::string& out, int size,
                     std::vector<std::string> extra = {"--max-tris", "500000"}) {
    std::vector<std::string> argv = {built_program("lumrender"), "--render-3mf", out,
                                     std::to_string(size)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, xml);
}

// Hands the archive over as an open descriptor, so the child's standard input is the file itself.
// The run helper passes the bytes as data instead, and the pipe test compares the two ways.
ProcessResult parse_3mf_file(const std::string& archive) {
    int fd = ::open(archive.c_str(), O_RDONLY);
    ProcessOptions options;
    options.argv = {built_program("lumrender"), "--parse-3mf"};
    options.stdin_fd = fd;
    options.timeout = 120s;
    // The descriptor must stay open until run_process has returned with the result; it is closed
    // only after that.
    ProcessResult result = platform::run_process(options);
    ::close(fd);
    return result;
}

// ---- building model XML ------------------------------------------------

std::string number(float value) {
    char text[32];
    // Nine significant digits are enough for a float to survive the trip through text unchanged,
    // which the comparisons of exact figures rely on. The longest such text, like -1.17549435e-38,
    // has 15 characters and fits the buffer.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

struct MeshXml {
    // Flat list with x, y and z of one vertex after another, so vertex i starts at 3 * i.
    std::vector<float> vertices;
    // Three zero-based vertex numbers per triangle. mesh_object steps through both lists by three,
    // so their lengths must be multiples of 3.
    std::vector<uint32_t> triangles;
};

// The model's triangles as an indexed mesh, equal corners shared.
MeshXml indexed_mesh(const renderers::Model& model) {
    MeshXml mesh;
    // Corners are keyed by their bit patterns, so only exactly equal floats share a vertex; 0.0
    // and -0.0 stay apart.
    std::map<std::array<uint32_t, 3>, uint32_t> index;
    auto corner = [&](const float p[3]) {
        std::array<uint32_t, 3> key;
        // Copying the bytes avoids reading floats through a pointer to another type, which C++
        // does not allow.
        std::memcpy(key.data(), p, sizeof(float) * 3);
        // The map's size before the insertion is the next free number. A known corner keeps its
        // old one: triangles a b c and b d c become 0 1 2 and 1 3 2.
        auto [it, added] = index.emplace(key, static_cast<uint32_t>(index.size()));
        // Coordinates are added only for a new corner, which keeps the vertex list in step with
        // the numbers given out.
        if (added) mesh.vertices.insert(mesh.vertices.end(), p, p + 3);
        mesh.triangles.push_back(it->second);
    };
    // Triangles keep their order and their corner order, as the picture comparison with trirender
    // needs the same mesh.
    for (const renderers::Triangle& tri : model.tris) {
        corner(tri.p0);
        corner(tri.p1);
        corner(tri.p2);
    }
    return mesh;
}

MeshXml cube(float edge = 1.0f) {
    MeshXml mesh;
    // The bits of i choose the coordinates: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 is
    // binary 101 and lies at (edge, 0, edge).
    for (int i = 0; i < 8; ++i) {
        mesh.vertices.push_back(i & 1 ? edge : 0.0f);
        mesh.vertices.push_back(i & 2 ? edge : 0.0f);
        mesh.vertices.push_back(i & 4 ? edge : 0.0f);
    }
    // Two triangles per face, in the order bottom, top, y = 0, y = edge, x = 0, x = edge. The
    // corners run counter-clockwise seen from outside, so 0 2 1 on the bottom has its normal
    // pointing down. Changing a corner's number above would break this table.
    mesh.triangles = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                      2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    return mesh;
}

// An empty name leaves the attribute out, and the tests then expect a name made up by lumrender,
// such as "Object 1". Ids and names go into the XML unescaped, so they must not contain quotes,
// ampersands or angle brackets.
std::string mesh_object(const std::string& id, const MeshXml& mesh, const std::string& name = "") {
    std::string xml = "<object id=\"" + id + "\"" + (name.empty() ? "" : " name=\"" + name + "\"") +
                      " type=\"model\"><mesh><vertices>";
    for (std::size_t v = 0; v < mesh.vertices.size(); v += 3) {
        xml += "<vertex x=\"" + number(mesh.vertices[v]) + "\" y=\"" +
               number(mesh.vertices[v + 1]) + "\" z=\"" + number(mesh.vertices[v + 2]) + "\"/>";
    }
    xml += "</vertices><triangles>";
    for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
        xml += "<triangle v1=\"" + std::to_string(mesh.triangles[t]) + "\" v2=\"" +
               std::to_string(mesh.triangles[t + 1]) + "\" v3=\"" +
               std::to_string(mesh.triangles[t + 2]) + "\"/>";
    }
    return xml + "</triangles></mesh></object>";
}

// Without `build`, the document has no build section.
std::string model_doc(const std::string& resources, const std::string& build = "") {
    // The line break after the declaration is needed: declared_as replaces everything up to the
    // first one.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\"><resources>" +
           resources + "</resources>" + build + "</model>\n";
}

// The document with a declaration naming another encoding.
std::string declared_as(const std::string& encoding, std::string document) {
    // Only the label changes and the bytes stay as they are. A caller who wants text in the named
    // encoding has to supply those bytes, as the test with the single byte FC does.
    return document.replace(0, document.find('\n'),
                            "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>");
}

// A 3MF transform that only moves.
std::string moved(int x, int y, int z) {
    // Nine numbers of an identity matrix come first and the translation last, which is the row
    // order of 3MF's twelve transform values.
    return "1 0 0 0 1 0 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(z);
}

std::string build(const std::string& items) { return "<build>" + items + "</build>"; }

// Without a transform the attribute is left out, so the plain items also test an item that is
// placed unmoved.
std::string item(const std::string& id, const std::string& transform = "") {
    return "<item objectid=\"" + id + "\"" +
           (transform.empty() ? "" : " transform=\"" + transform + "\"") + "/>";
}

// A path names another model part in which the object id is to be looked up. Leaving it empty
// drops the attribute and refers to the component's own document.
std::string component(const std::string& id, const std::string& transform = "",
                      const std::string& path = "") {
    return "<component objectid=\"" + id + "\"" +
           (transform.empty() ? "" : " transform=\"" + transform + "\"") +
           (path.empty() ? "" : " path=\"" + path + "\"") + "/>";
}

// Builds an assembly: an object that has no mesh of its own and only places others. Its name, when
// given, is the one expected for the whole entry in the results.
std::string components_object(const std::string& id, const std::string& components,
                              const std::string& name = "") {
    return "<object id=\"" + id + "\"" + (name.empty() ? "" : " name=\"" + name + "\"") +
           "><components>" + components + "</components></object>";
}

renderers::Model read_stl(const std::string& path) {
    renderers::Model model;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. A result of 0 means the file was read.
    EXPECT_EQ(renderers::read_stl_file(path.c_str(), model), 0);
    return model;
}

// Uses id 1 and the name torus, which the build items and the expected object lists refer to.
std::string torus_xml() {
    return mesh_object("1", indexed_mesh(read_stl(real_file("torus.stl"))), "torus");
}

// ---- reading results --------------------------------------------------

json figures(const ProcessResult& result) {
    // A failed run reports its error text here first. The parse after it throws when the output is
    // not JSON, which also ends the test, so callers need no check of their own.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out);
}

std::vector<double> triple(const json& figures, const char* name) {
    // Throws when the member is absent or is not a list of numbers.
    return figures.at(name).get<std::vector<double>>();
}

// Width and height of a PNG file that decodes, else (0, 0).
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& path) {
    test_support::Picture picture = test_support::decode_png(path.string());
    // No real picture measures 0 by 0, so a file that is absent or damaged fails the size
    // comparison without a separate check.
    return picture.ok ? std::make_pair(picture.width, picture.height) : std::make_pair(0u, 0u);
}

// The mesh stream, read back field by field.
struct BinObject {
    // The bytes as they stand in the stream, which the tests expect to be UTF-8.
    std::string name;
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
};

// The stream starts with the object count. Each object follows as name length, name, vertex count,
// three floats per vertex, triangle count and three indices per triangle. Counts and indices are
// 32-bit and copied in the machine's byte order, so reading moves one position forward through the
// fields and their order here must match the writer's.
std::vector<BinObject> read_model_bin(const std::string& bytes) {
    std::size_t at = 0;
    auto u32 = [&]() {
        uint32_t value = 0;
        EXPECT_LE(at + 4, bytes.size());
        // A count that would reach past the end is read as 0 and marks the test as failed.
        if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
        at += 4;
        return value;
    };
    std::vector<BinObject> objects(u32());
    for (BinObject& object : objects) {
        uint32_t name_length = u32();
        object.name = bytes.substr(at, name_length);
        at += name_length;
        // Widening the count before the multiplication keeps 3 * count from wrapping around in 32
        // bits.
        object.vertices.resize(3 * std::size_t{u32()});
        std::memcpy(object.vertices.data(), bytes.data() + at, object.vertices.size() * 4);
        at += object.vertices.size() * 4;
        object.triangles.resize(3 * std::size_t{u32()});
        std::memcpy(object.triangles.data(), bytes.data() + at, object.triangles.size() * 4);
        at += object.triangles.size() * 4;
    }
    // The position must land exactly on the end, so surplus bytes after the last object are caught
    // as well.
    EXPECT_EQ(at, bytes.size()) << "trailing or missing bytes";
    return objects;
}

// ---- the same mesh as trirender draws it ---------------------------------

struct DrawCase {
    int size;
    // Passed to both programs as --max-tris, so they work under the same triangle budget.
    int max_tris;
};

class SameAsTrirender : public testing::TestWithParam<DrawCase> {};

TEST_P(SameAsTrirender, TorusInsideAModelGivesTrirendersFiguresAndPicture) {
    TempFolder dir;
    const DrawCase c = GetParam();
    const std::string budget = std::to_string(c.max_tris);
    // trirender opens the STL by path, and --info makes it print the figures that are compared
    // below.
    ProcessResult stl =
        run({built_program("trirender"), real_file("torus.stl"), (dir / "stl.png").string(),
             std::to_string(c.size), "--info", "--max-tris", budget});
    // The torus is placed without a transform, so its coordinates stay those of the STL file.
    ProcessResult tmf = render(model_doc(torus_xml(), build(item("1"))), (dir / "3mf.png").string(),
                               c.size, {"--max-tris", budget});
    json expected = figures(stl);
    json actual = figures(tmf);
    std::vector<std::string> members;
    // The json type used for the figures sorts its keys by name. Only the ordered type keeps the
    // order in which the members were printed.
    const auto ordered = nlohmann::ordered_json::parse(tmf.out);
    for (const auto& member : ordered.items()) members.push_back(member.key());
    EXPECT_EQ(members,
              (std::vector<std::string>{"triangle_count", "vertex_count", "object_count", "bbox",
                                        "center", "mins", "maxs", "objects", "voxel_grid"}));

    // These members must match trirender's exactly. The others depend on the model's objects and
    // are checked one by one after the loop.
    for (const char* key : {"triangle_count", "bbox", "center", "mins", "maxs", "voxel_grid"}) {
        EXPECT_EQ(actual.at(key), expected.at(key)) << key;
    }
    EXPECT_EQ(actual.at("object_count"), 1);
    EXPECT_EQ(actual.at("objects"),
              json::parse(R"([{"name":"torus","tri_start":0,"tri_end":3072}])"));
    // Expects the number of distinct corners in the STL, counted by indexed_mesh from their exact
    // bits, so lumrender has to report the vertices as the model lists them.
    EXPECT_EQ(actual.at("vertex_count"),
              indexed_mesh(read_stl(real_file("torus.stl"))).vertices.size() / 3);
    const std::string picture = test_support::read_file(dir / "3mf.png");
    EXPECT_EQ(png_size(dir / "3mf.png"), std::make_pair(uint32_t(c.size), uint32_t(c.size)));
    // Compared as a plain condition so that a mismatch prints the short message and not two PNG
    // files.
    EXPECT_TRUE(picture == test_support::read_file(dir / "stl.png"))
        << "PNG bytes differ from trirender's";
    EXPECT_EQ(tmf.err, "");
}

// Of the three budgets only 500000 exceeds the torus's 3072 triangles, so the other two compare
// the programs when the mesh is over budget.
INSTANTIATE_TEST_SUITE_P(SizesAndBudgets, SameAsTrirender,
                         testing::Values(DrawCase{256, 500000}, DrawCase{128, 1000},
                                         DrawCase{64, 2000}));

TEST(Lumrender, ObjectPictureOfAnEntryIsTrirendersPictureOfThatMesh) {
    TempFolder dir;
    run({built_program("trirender"), real_file("torus.stl"), (dir / "stl.png").string(), "96"});
    // The build names the objects in the reverse order of the resources. Entry numbers and picture
    // names must follow the build, so the cube becomes number 0.
    std::string xml = model_doc(torus_xml() + mesh_object("2", cube(5)),
                                build(item("2", moved(40, 0, 0)) + item("1")));
    // A leftover file under the name of the second object's picture shows whether it really gets
    // written again.
    test_support::write_file(dir / "obj1.png", "stale picture");
    json result = figures(render(xml, (dir / "all.png").string(), 96,
                                 {"--per-object", (dir / "obj").string(), "--max-tris", "500000"}));

    // tri_end is one past the last triangle and equals the next tri_start: 0 to 12 for the cube,
    // then 12 to 3084 for the torus with 3072 triangles.
    EXPECT_EQ(result.at("objects"), json::parse(R"([{"name":"Object 1","tri_start":0,"tri_end":12},
                                                     {"name":"torus","tri_start":12,"tri_end":3084}])"));
    EXPECT_EQ(png_size(dir / "obj0.png"), std::make_pair(96u, 96u));
    // Matches only if the torus is framed on its own, without regard to the cube 40 units away.
    EXPECT_TRUE(test_support::read_file(dir / "obj1.png") ==
                test_support::read_file(dir / "stl.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "obj2.png"));
}

TEST(Lumrender, ObjectPicturesStopAtFifty) {
    TempFolder dir;
    std::string items;
    // One more object than the limit allows is enough to see the cut; they stand 2 apart in x so
    // that the unit cubes do not touch.
    for (int i = 0; i < 51; ++i) {
        items += item("1", moved(2 * i, 0, 0));
    }
    json result =
        figures(render(model_doc(mesh_object("1", cube()), build(items)),
                       (dir / "all.png").string(), 32, {"--per-object", (dir / "o").string()}));
    // All 51 cubes are still counted and placed, even though the last one gets no picture of its
    // own.
    EXPECT_EQ(result.at("object_count"), 51);
    EXPECT_EQ(result.at("triangle_count"), 51 * 12);
    EXPECT_TRUE(std::filesystem::exists(dir / "o49.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "o50.png"));
}

// ---- placement -----------------------------------------------------------

struct PlacementCase {
    // Label of the case. It also becomes part of the test name after other characters are turned
    // into underscores, so labels must stay distinct after that change.
    const char* what;
    // Complete text for standard input, which may be two documents one after the other.
    std::string input;
    std::vector<double> mins;
    std::vector<double> maxs;
    int triangles;
    // Expected entry names in the order of the result; their number is also the expected object
    // count.
    std::vector<std::string> names;
};

// Without this overload GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.what; }

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, PutsTheMeshesWhereTheModelSays) {
    TempFolder dir;
    const PlacementCase& c = GetParam();
    ProcessResult result = render(c.input, (dir / "out.png").string(), 64);
    json meta = figures(result);
    // Equality without a tolerance holds because the cases lead to small whole numbers.
    EXPECT_EQ(triple(meta, "mins"), c.mins);
    EXPECT_EQ(triple(meta, "maxs"), c.maxs);
    EXPECT_EQ(meta.at("triangle_count"), c.triangles);
    std::vector<std::string> names;
    for (const json& entry : meta.at("objects")) names.push_back(entry.at("name"));
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(meta.at("object_count"), c.names.size());
}

// Object 1, named unit: edge 1 and 12 triangles, from which the expected bounds and counts below
// are worked out.
const std::string kUnitCube = mesh_object("1", cube(), "unit");

// For the nested case, object 2 spans 0..11 in x, and doubling gives 0..22 in x and 0..2 in y and
// z. The lift by 5 moves z to 5..7, and the plain cube pulls the lower bound to 0. In the
// two-document case the component with the path finds the cube of edge 3, reaching up to 3, and
// the one without finds the small cube, which starts at -1. Object 3 being named "Object 2" shows
// that made-up names count the entries and do not use the id.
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
    [](const testing::TestParamInfo<PlacementCase>& info) {
        // Characters other than letters and digits become underscores, because GoogleTest does not
        // take them in a name. Without the cast, a negative char passed to isalnum would be
        // undefined behaviour.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(Lumrender, MissingObjectIsNamedOnStandardError) {
    TempFolder dir;
    // Object 7 does not exist, yet the second item still gives something to draw, so the run
    // succeeds and only warns.
    ProcessResult result =
        render(model_doc(kUnitCube, build(item("7") + item("1"))), (dir / "out.png").string(), 64);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.err.find("WARNING: build item refers to a missing object 7"),
              std::string::npos)
        << result.err;
}

// ---- the real archive -----------------------------------------------------

TEST(Lumrender, RealArchiveInBothModesDescribesTheSameMesh) {
    TempFolder dir;
    const std::string archive = real_file("torus_and_nut.3mf");
    // The XML is unpacked here because render mode does not read archives; the mesh mode below
    // gets the file whole.
    ProcessResult drawn =
        render(find_entry(read_zip(archive), "3D/3dmodel.model")->data, (dir / "nut.png").string(),
               256, {"--max-tris", "500000", "--per-object", (dir / "nut_obj").string()});
    json meta = figures(drawn);
    EXPECT_EQ(meta.at("triangle_count"), 620);
    EXPECT_EQ(meta.at("vertex_count"), 312);
    EXPECT_EQ(meta.at("objects"),
              json::parse(R"([{"name":"Object 1","tri_start":0,"tri_end":620}])"));
    EXPECT_EQ(png_size(dir / "nut.png"), std::make_pair(256u, 256u));
    // A floor on the drawn pixels out of 65,536, so that an empty picture of the right size does
    // not pass.
    EXPECT_GT(test_support::decode_png((dir / "nut.png").string()).drawn_pixels(), 5000u);
    EXPECT_EQ(png_size(dir / "nut_obj0.png"), std::make_pair(256u, 256u));

    ProcessResult streamed = parse_3mf_file(archive);
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    std::vector<BinObject> objects = read_model_bin(streamed.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].name, "Object 1");
    EXPECT_EQ(objects[0].vertices.size(), 3u * 312);
    // ASSERT stops the test here, as the loop below makes no sense with a wrong number of indices.
    ASSERT_EQ(objects[0].triangles.size(), 3u * 620);
    EXPECT_EQ(objects[0].vertices[0], -1.375f);
    EXPECT_EQ(objects[0].vertices[1], -2.38156986f);
    float mins[3] = {INFINITY, INFINITY, INFINITY}, maxs[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t index : objects[0].triangles) {
        // Checked before the index is used, since a larger one would read past the 312 vertices.
        ASSERT_LT(index, 312u);
        for (int axis = 0; axis < 3; ++axis) {
            mins[axis] = std::min(mins[axis], objects[0].vertices[3 * index + axis]);
            maxs[axis] = std::max(maxs[axis], objects[0].vertices[3 * index + axis]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(triple(meta, "mins")[axis], mins[axis], 5e-5);
        EXPECT_NEAR(triple(meta, "maxs")[axis], maxs[axis], 5e-5);
    }
}

TEST(Lumrender, ArchiveThroughAPipeReadsLikeAFile) {
    const std::string archive = real_file("torus_and_nut.3mf");
    // The same bytes as in the file, but delivered through run, so the program has to manage
    // without being handed the file itself.
    ProcessResult piped =
        run({built_program("lumrender"), "--parse-3mf"}, test_support::read_file(archive));
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(piped.out == parse_3mf_file(archive).out);
}

// ---- the mesh stream --------------------------------------------------------

void append_u32(std::string& out, uint32_t value) {
    // Copies the value's bytes as they lie in memory. The expected streams therefore use the
    // machine's byte order, as does read_model_bin.
    out.append(reinterpret_cast<const char*>(&value), 4);
}
void append_f32(std::string& out, float value) {
    out.append(reinterpret_cast<const char*>(&value), 4);
}

TEST(Lumrender, MeshStreamLayoutWithComponentsInAnotherPart) {
    TempFolder dir;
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
    // Both parts have an object 1. If the path were ignored, the cube of the main part would
    // appear and the vertex count of 6 below would not hold.
    write_zip(archive, {{"3D/Objects/part.model", model_doc(mesh_object("1", triangle), "")},
                        {"3D/3dmodel.model", main_part},
                        {"Metadata/thumbnail.png", "not read"}});
    ProcessResult result = parse_3mf_file(archive);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::string expected;
    append_u32(expected, 1);
    // Counts bytes: the umlaut takes two in UTF-8, so the six letters give 7.
    append_u32(expected, 7);
    expected += "W\xC3\xBCrfel";
    append_u32(expected, 6);
    // First placement: moved by 1 in z, then doubled by the item, so (0,2,0) becomes (0,2,1) and
    // then (0,4,2). Scaling first would leave z at 1.
    for (float v : {0.f, 0.f, 2.f, 2.f, 0.f, 2.f, 0.f, 4.f, 2.f}) append_f32(expected, v);
    // Second placement: x moves by 5 and is then doubled, which puts the corner at the origin at
    // 10.
    for (float v : {10.f, 0.f, 0.f, 12.f, 0.f, 0.f, 10.f, 4.f, 0.f}) append_f32(expected, v);
    append_u32(expected, 2);
    // The placements are joined into one object, so the second triangle starts at vertex 3.
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u}) append_u32(expected, i);
    EXPECT_TRUE(result.out == expected) << "got " << result.out.size() << " bytes";
}

TEST(Lumrender, MeshStreamDecodesPartsAsTheyDeclare) {
    TempFolder dir;
    const std::string archive = (dir / "model.3mf").string();
    // In an archive the part's own declaration counts: the byte FC must come out as C3 BC. Render
    // mode differs, as it takes its input as UTF-8 whatever is declared.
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
    // With no build section the mesh objects themselves are the result. The assembly is passed
    // over, so the expected count is two and nothing is moved by 9.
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
    // Equal in order as well as in value, so the mesh has to pass through without renumbering or
    // merging.
    EXPECT_EQ(objects[1].vertices, cube(2).vertices);
    EXPECT_EQ(objects[1].triangles, cube(2).triangles);
}

// ---- damaged input ----------------------------------------------------------

struct DamagedCase {
    // Used unchanged as the test name, so it may hold only letters, digits and underscores.
    const char* what;
    std::string input;
    // In the cases below, 2 goes with input that cannot be read or is refused, and 3 with input
    // that reads well but leaves nothing to draw.
    int exit_code;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.what; }

class DamagedModel : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedModel, EndsWithAMessageAndNoPicture) {
    TempFolder dir;
    const DamagedCase& c = GetParam();
    // Object pictures are requested too, otherwise the check that obj0.png is absent would prove
    // nothing.
    ProcessResult result =
        render(c.input, (dir / "out.png").string(), 64, {"--per-object", (dir / "obj").string()});
    // Separates a crash from an error exit; a child ended by a signal would have a non-zero value
    // here.
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // Searched for anywhere in the text, which leaves room for a warning ahead of the error.
    EXPECT_NE(result.err.find("ERROR: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "obj0.png"));
}

std::string cycle() {
    // Each object places the other, so following the components would go on without end unless the
    // cycle is noticed or the depth is limited.
    return model_doc(
        components_object("1", component("2")) + components_object("2", component("1")),
        build(item("1")));
}

std::string nested(int levels) {
    // Object 0 is the mesh and object i holds just object i - 1. nested(2) gives cube, 1 around 0
    // and 2 around 1, with the item on 2, so the result has one cube whatever the depth.
    std::string objects = mesh_object("0", cube());
    for (int i = 1; i <= levels; ++i) {
        objects += components_object(std::to_string(i), component(std::to_string(i - 1)));
    }
    return model_doc(objects, build(item(std::to_string(levels))));
}

// Each level places the one below twice: 2^30 cubes from a few lines.
std::string exploding() {
    // Drawn in full this would be 12 * 2^30, about 12.9 billion triangles, more than 32 bits can
    // count. Its depth of 30 is one that nested shows to be allowed, so the refusal has to come
    // from the number of triangles.
    std::string objects = mesh_object("0", cube());
    for (int i = 1; i <= 30; ++i) {
        objects += components_object(
            std::to_string(i), component(std::to_string(i - 1)) + component(std::to_string(i - 1)));
    }
    return model_doc(objects, build(item("30")));
}

// Three vertices, so the valid indices are 0 to 2; the cases with a bad index add their own
// triangle list.
const std::string kTriangle =
    "<vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
    "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices>";

// Index 3 is one past the last vertex. The bad transform has 6 numbers where 12 are needed, and
// the infinite one has the right count but a value that is not finite. A nan coordinate is
// different: it reads as a number, but a mesh with no usable corner leaves nothing to draw, hence
// 3 and not 2.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedModel,
    testing::Values(
        DamagedCase{"empty", "", 2}, DamagedCase{"not_xml", "hello", 2},
        DamagedCase{"cut_off", model_doc(kUnitCube).substr(0, 200), 2},
        DamagedCase{
            "bad_coordinate",
            model_doc("<object id=\"1\"><mesh><vertices><vertex x=\"0\" y=\"zero\" z=\"0\"/>"
                      "</vertices></mesh></object>"),
            2},
        DamagedCase{
            "index_out_of_range",
            model_doc(
                "<object id=\"1\"><mesh>" + kTriangle +
                "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"3\"/></triangles></mesh></object>"),
            2},
        DamagedCase{
            "negative_index",
            model_doc(
                "<object id=\"1\"><mesh>" + kTriangle +
                "<triangles><triangle v1=\"0\" v2=\"-1\" v3=\"2\"/></triangles></mesh></object>"),
            2},
        DamagedCase{"bad_transform", model_doc(kUnitCube, build(item("1", "1 0 0 0 1 0"))), 2},
        DamagedCase{"infinite_transform",
                    model_doc(kUnitCube, build(item("1", "1 0 0 0 1 0 0 0 1 inf 0 0"))), 2},
        DamagedCase{"component_cycle", cycle(), 2}, DamagedCase{"nesting_too_deep", nested(40), 2},
        DamagedCase{"too_many_placed_triangles", exploding(), 2},
        DamagedCase{"empty_mesh",
                    model_doc("<object id=\"1\"><mesh><vertices/><triangles/></mesh></object>"), 3},
        DamagedCase{"no_objects", "<model/>", 3},
        DamagedCase{"only_missing_objects", model_doc(kUnitCube, build(item("9"))), 3},
        DamagedCase{
            "only_nan_corners",
            model_doc(
                "<object id=\"1\"><mesh><vertices><vertex x=\"nan\" y=\"0\" z=\"0\"/>"
                "<vertex x=\"nan\" y=\"1\" z=\"0\"/><vertex x=\"nan\" y=\"0\" z=\"1\"/></vertices>"
                "<triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh></object>"),
            3}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.what); });

// Errors inside the mesh lists name the element and where its name starts.
TEST(Lumrender, ErrorsInMeshListsNameTheElementAndItsByte) {
    TempFolder dir;
    // Written without the opening bracket, because the message gives the byte where the element's
    // name begins and not that of the bracket.
    const std::string bad_vertex = "vertex x=\"0\" y=\"0\" z=\"0,5\"";
    const std::string bad_triangle = "triangle v1=\"0\" v2=\"1\" v3=\"3\"";
    // Holds two vertices and no closing tag. The first case adds the faulty vertex, and the second
    // completes the list so that only its triangle is wrong.
    const std::string vertices =
        "<vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>";
    const std::string coordinate = model_doc("<object id=\"1\"><mesh>" + vertices + "<" +
                                             bad_vertex + "/></vertices></mesh></object>");
    const std::string index = model_doc("<object id=\"1\"><mesh>" + vertices +
                                        "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles><" +
                                        bad_triangle + "/></triangles></mesh></object>");
    // The expected byte is searched for in the finished document, so changes to model_doc or the
    // declaration do not upset it.
    const std::pair<std::string, std::string> cases[] = {
        {coordinate, "bad or missing coordinate z in <vertex> at byte " +
                         std::to_string(coordinate.find(bad_vertex))},
        {index, "bad or missing vertex index v3 in <triangle> at byte " +
                    std::to_string(index.find(bad_triangle))},
    };
    for (const auto& [xml, message] : cases) {
        ProcessResult result = render(xml, (dir / "out.png").string(), 64);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, "ERROR: Cannot parse model data: " + message + "\n");
    }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. That matters where `to` contains `from`, as in
    // putting elements before </vertices>: searching from the same place would find the new text
    // again without end. An empty `from` would also never finish, so it must not be passed.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every way XML lets the mesh lists be written reads as the plain form:
// same figures, same picture.
TEST(Lumrender, MeshListsReadTheSameInEveryXmlSpelling) {
    TempFolder dir;
    // The edge of 2 matters: the spelling with character references looks for y="2" in this text.
    const std::string plain = model_doc(mesh_object("1", cube(2)), build(item("1")));
    ProcessResult expected = render(plain, (dir / "plain.png").string(), 64);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const std::string picture = test_support::read_file(dir / "plain.png");
    // The prefixed tags close themselves, so no end tags need changing, and the blank in
    // "<triangle " spares the <triangles> tag. The CDATA text looks like a triangle but is
    // character data. The elements with the value q would fail as coordinate or index if they were
    // read, so these two cases pass only when foreign elements and later lists are skipped.
    const std::pair<const char*, std::string> spellings[] = {
        {"prefixes",
         replaced(replaced(plain, "<vertex ", "<m:vertex "), "<triangle ", "<m:triangle ")},
        {"single_quotes", replaced(plain, "\"", "'")},
        {"white_space", replaced(replaced(plain, "\" y=", "\"\r\n\ty = "), "/>", " />\r\n")},
        {"comments_and_instructions", replaced(plain, "<vertex ", "<!-- v --><?note a?><vertex ")},
        {"cdata_and_text", replaced(plain, "<triangle ", "<![CDATA[<triangle/>]]>t<triangle ")},
        {"character_references",
         replaced(replaced(plain, "y=\"2\"", "y=\"&#50;\""), "v1=\"", "v1=\"&#x20;")},
        {"other_elements_ignored",
         replaced(plain, "</vertices>", "<note a=\"b\"><vertex x=\"q\"/></note></vertices>")},
        {"later_lists_ignored",
         replaced(plain, "</triangles>",
                  "</triangles><triangles><triangle v1=\"q\"/></triangles>")},
    };
    for (const auto& [what, xml] : spellings) {
        SCOPED_TRACE(what);
        ProcessResult result = render(xml, (dir / "out.png").string(), 64);
        // Stops at the first spelling that fails, since ASSERT returns from the test; SCOPED_TRACE
        // adds its label to the message.
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, expected.out);
        EXPECT_TRUE(test_support::read_file(dir / "out.png") == picture);
    }
}

TEST(Lumrender, NestingWithinTheLimitIsDrawn) {
    TempFolder dir;
    // The counterpart to the damaged case with 40 levels: 30 must still pass, with the single cube
    // placed once.
    json meta = figures(render(nested(30), (dir / "out.png").string(), 64));
    EXPECT_EQ(meta.at("triangle_count"), 12);
}

TEST(Lumrender, DamagedArchivesEndWithAMessage) {
    TempFolder dir;
    const std::string real = test_support::read_file(real_file("torus_and_nut.3mf"));
    std::string flipped = real;
    // Overwrites 400 bytes in the middle of the file. The XOR value is not zero, so each of them
    // really changes, and the archive has to be at least 1400 bytes long.
    for (std::size_t i = 1000; i < 1400; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    const std::string no_model = (dir / "no_model.3mf").string();
    write_zip(no_model, {{"Metadata/readme.txt", "nothing"}});
    const std::string broken_xml = (dir / "broken.3mf").string();
    // The zip and the part's name are in order, so the run gets as far as the XML, which breaks
    // off inside a tag.
    write_zip(broken_xml, {{"3D/3dmodel.model", "<model><resources><object"}});

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not a zip", "PK\x03\x04 but nothing else"},
        {"cut in half", real.substr(0, real.size() / 2)},
        {"compressed data damaged", flipped},
        {"no model part", test_support::read_file(no_model)},
        {"model part not XML", test_support::read_file(broken_xml)},
    };
    for (const auto& [what, bytes] : cases) {
        ProcessResult result = run({built_program("lumrender"), "--parse-3mf"}, bytes);
        // Checked apart from the exit code, so that a crash on damaged bytes is reported as such.
        EXPECT_EQ(result.term_signal, 0) << what;
        EXPECT_EQ(result.exit_code, 2) << what << ": " << result.err;
        // The search is tied to position 0, so the error must be the first thing printed.
        EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << what << ": " << result.err;
    }
}

// Empty elements cost a DOM node each: text with more elements than its bytes
// could describe as geometry is refused before it is parsed.
TEST(Lumrender, DocumentsOfEmptyElementsAreRefusedBeforeTheyAreParsed) {
    TempFolder dir;
    // Four bytes per element, the shortest way to ask for a node: 2^20 of them make 4 MiB of text.
    auto empties = [](std::size_t count) {
        std::string text;
        text.reserve(4 * count);
        for (std::size_t i = 0; i < count; ++i) text += "<a/>";
        return text;
    };
    const std::string cube_object = mesh_object("1", cube());
    // Puts the elements inside the vertex list, where unknown elements are otherwise ignored, to
    // show that they still count towards the limit.
    const std::string in_mesh =
        replaced(cube_object, "</vertices>", empties(1 << 20) + "</vertices>");
    // The third case is the control: a few thousand extra elements stay acceptable, so the limit
    // does not hit ordinary files with some foreign content.
    const struct {
        const char* what;
        std::string xml;
        bool refused;
    } cases[] = {
        {"a million empty elements beside the mesh",
         model_doc(cube_object + empties(1 << 20), build(item("1"))), true},
        {"a million empty elements inside a mesh list", model_doc(in_mesh, build(item("1"))), true},
        {"a few thousand beside the mesh", model_doc(cube_object + empties(4000), build(item("1"))),
         false},
    };
    for (const auto& c : cases) {
        ProcessResult result = render(c.xml, (dir / "out.png").string(), 64);
        EXPECT_EQ(result.exit_code, c.refused ? 2 : 0) << c.what << ": " << result.err;
        // The message must stand at the very start when refused and be absent otherwise. The text
        // ends at the bracket because the numbers after it are left open.
        EXPECT_EQ(result.err.find("ERROR: Cannot parse model data: more XML elements than the "
                                  "model's bytes could describe as geometry ("),
                  c.refused ? 0 : std::string::npos)
            << c.what << ": " << result.err;
    }
}

// 32 MiB of empty elements deflate to a small archive; the mesh mode stops at
// its first mebibyte instead of holding the part and its DOM.
TEST(Lumrender, MeshModeRefusesAPartOfEmptyElementsBeforeReadingItAll) {
    TempFolder dir;
    // The loop adds 4 bytes at a time to these 18 until 32 MiB are reached, which makes about 8.4
    // million elements.
    std::string part = "<model><resources>";
    part.reserve(32 << 20);
    while (part.size() < (32u << 20)) part += "<a/>";
    part += "</resources></model>";
    const std::string archive = (dir / "empties.3mf").string();
    write_zip(archive, {{"3D/3dmodel.model", part}});
    // Frees the text before the child is started. Assigning an empty string could leave the 32 MiB
    // allocated.
    std::string().swap(part);
    // Filled in here and not through run, because the child needs a memory limit as well.
    ProcessOptions options;
    options.argv = {built_program("lumrender"), "--parse-3mf"};
    options.stdin_data = test_support::read_file(archive);
    options.timeout = 120s;
#if !defined(__SANITIZE_ADDRESS__)
    // The child's whole address space is as large as the unpacked part alone, so success depends
    // on stopping early. AddressSanitizer reserves far more than this for itself, hence the
    // condition.
    options.limits = {{RLIMIT_AS, 32u << 20}};  // no room for the part itself
#endif
    ProcessResult result = platform::run_process(options);
    // Shows that the archive is small, so the input fits and only the unpacked text could break
    // the limit.
    EXPECT_LT(options.stdin_data->size(), 1u << 20);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.err.rfind("ERROR: Cannot parse 3MF archive: 3D/3dmodel.model: more XML "
                               "elements than the model's bytes could describe as geometry (",
                               0),
              0u)
        << result.err;
}

// ---- command line -----------------------------------------------------------

TEST(Lumrender, WrongCommandLinesGiveTheUsage) {
    // In turn: no arguments, no size, a size of 16, an option without its value, an unknown
    // option, a surplus word and a bare file name. A size of 32 is accepted in the object picture
    // test.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--render-3mf", "out.png"},
        {"--render-3mf", "out.png", "16"},
        {"--render-3mf", "out.png", "256", "--max-tris"},
        {"--render-3mf", "out.png", "256", "--colour", "red"},
        {"--parse-3mf", "extra"},
        {"model.3mf"},
    };
    for (const auto& words : cases) {
        std::vector<std::string> argv = {built_program("lumrender")};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessResult result = run(argv);
        EXPECT_EQ(result.exit_code, 1) << testing::PrintToString(words);
        // The usage text has to name the options of both modes, whichever mode was asked for.
        for (const char* option : {"--render-3mf", "--max-tris", "--per-object", "--parse-3mf"}) {
            EXPECT_NE(result.err.find(option), std::string::npos) << option;
        }
    }
}

TEST(Lumrender, ExistingThumbnailIsReplaced) {
    TempFolder dir;
    test_support::write_file(dir / "out.png", "old");
    // The returned figures are dropped; the call is there to check the exit code. The model has no
    // build section, which is enough to draw its mesh.
    figures(render(model_doc(kUnitCube), (dir / "out.png").string(), 48));
    // The old content is not a PNG and would give 0 by 0, so the size proves that a new picture
    // was written.
    EXPECT_EQ(png_size(dir / "out.png"), std::make_pair(48u, 48u));
}

}  // namespace
