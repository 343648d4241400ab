/*
 * Checks how one object of a 3MF archive is exported as a binary STL file and opened in a slicer.
 * The first tests take the parts alone: find_object_mesh picks a mesh by its index, stl_bytes
 * turns it into the file's content, and safe_object_name makes its name fit for a file. The route
 * tests then run the whole path, from a database row and a model file through the export in the
 * runtime folder to the started slicer. Unless a test configures another slicer, a recording
 * script takes its place and its record shows the arguments.
 */
#include "routes/slicers/object_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "routes/database_routes.h"
#include "routes/slicers.h"
#include "routes/slicers/object_mesh.h"
#include "routes/slicers/recording_slicer.h"
#include "routes/slicers/stl_export.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::FileRow;

// The elements carry a namespace prefix, so a reader that looks for the bare tag "model" would
// find nothing. The head leaves two elements open; a document without the tail is not well-formed.
const char* const kModelHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<m:model xmlns:m="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><m:resources>)";
const char* const kModelTail = "</m:resources></m:model>";

std::string mesh_object(int id, const std::string& vertices, const std::string& triangles) {
    return "<m:object id=\"" + std::to_string(id) + "\"><m:mesh><m:vertices>" + vertices +
           "</m:vertices><m:triangles>" + triangles + "</m:triangles></m:mesh></m:object>";
}

// The main document holds only an assembly; "3D/Objects/b.model" the meshes;
// "3D/Objects/a.model" sorts first but is broken, so its object never counts.
void write_model_fixture(const fs::path& path) {
    // The spaces around the 2 in the last vertex are deliberate: the number must still be read, or
    // the mesh would have two vertices instead of three.
    const std::string unit_triangle =
        R"(<m:vertex x="0" y="0" z="0"/><m:vertex x="2" y="0" z="0"/><m:vertex x="0" y=" 2 " z="0"/>)";
    // Of these four triangles the mesh keeps three, dropping the one with "2.0". The STL then
    // holds two, because corner 3 does not exist among vertices 0 to 2. The triangle that uses
    // vertex 0 twice stays in both.
    const std::string first =
        mesh_object(1, unit_triangle,
                    R"(<m:triangle v1="0" v2="1" v3="2"/><m:triangle v1="0" v2="0" v3="1"/>)"
                    R"(<m:triangle v1="0" v2="1" v3="3"/><m:triangle v1="0" v2="1" v3="2.0"/>)");
    // Four vertices are written and three are kept, since "abc" is no number. The kept ones move
    // up to positions 0, 1 and 2.
    const std::string second =
        mesh_object(2,
                    R"(<m:vertex x="abc" y="0" z="0"/><m:vertex x="0" y="0" z="0"/>)"
                    R"(<m:vertex x="0" y="0" z="3"/><m:vertex y="3"/>)",
                    R"(<m:triangle v1="0" v2="1" v3="2"/>)");
    zip_fixture::write_zip(
        path, {{"3D/3dmodel.model", std::string(kModelHead) +
                                        R"(<m:object id="9"><m:components>)"
                                        R"(<m:component objectid="1"/></m:components></m:object>)" +
                                        kModelTail},
               {"3D/Objects/a.model", std::string(kModelHead) + mesh_object(5, unit_triangle, "")},
               {"3D/Objects/b.model", std::string(kModelHead) + first + second + kModelTail}});
}

// Copying the bytes works at offsets that are not a multiple of four, such as 134. The bytes are
// taken in the machine's own order, so the tests expect a little-endian machine, as the format is
// little-endian.
float float_at(const std::string& bytes, std::size_t offset) {
    float value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The count follows the 80-byte header, so the string must hold at least 84 bytes; callers check
// the size where it is not certain.
std::uint32_t count_of(const std::string& stl) {
    std::uint32_t count = 0;
    std::memcpy(&count, stl.data() + 80, sizeof count);
    return count;
}

TEST(ObjectMesh, NumbersMeshObjectsAcrossDocumentsAndSkipsBrokenOnes) {
    test_support::TempFolder folder;
    const fs::path model = folder.path() / "Benchy.3mf";
    write_model_fixture(model);
    // The index counts readable mesh objects and is not the id in the file: 0 is the object with
    // id 1 and 1 the one with id 2. The assembly with id 9 and the broken document's object take
    // no number.
    const auto first = routes::slicers::find_object_mesh(model, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->vertices.size(), 3u);
    EXPECT_EQ(first->triangles.size(), 3u);  // "2.0" is no position
    const auto second = routes::slicers::find_object_mesh(model, 1);
    ASSERT_TRUE(second.has_value());
    // The vertex with x "abc" is left out; a missing attribute counts as 0.
    EXPECT_EQ(second->vertices,
              (std::vector<std::array<double, 3>>{{0, 0, 0}, {0, 0, 3}, {0, 3, 0}}));
    EXPECT_EQ(routes::slicers::find_object_mesh(model, 2), std::nullopt);
    EXPECT_EQ(routes::slicers::find_object_mesh(model, -1), std::nullopt);
}

TEST(StlBytes, HeaderCountNormalsAndCorners) {
    routes::slicers::ObjectMesh mesh;
    mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    // Only the first two can be written: the third refers to vertex 3 of 0 to 2, and the last to
    // -1. The count must already leave them out, which gives 84 + 2 * 50 = 184 bytes.
    mesh.triangles = {{0, 1, 2}, {0, 0, 1}, {0, 1, 3}, {-1, 0, 1}};
    const std::string stl = routes::slicers::stl_bytes(mesh, "Teil (1)/ä");
    // The header is plain ASCII: the two UTF-8 bytes of the last letter become a single question
    // mark. These 26 characters are followed by 54 zero bytes.
    const std::string header = "Brimlow export: Teil (1)/?";
    EXPECT_EQ(stl.substr(0, 80), header + std::string(80 - header.size(), '\0'));
    EXPECT_EQ(count_of(stl), 2u);
    ASSERT_EQ(stl.size(), 84u + 2 * 50);
    // Each record starts with the normal, then the three corners. The edges (2,0,0) and (0,2,0)
    // have the cross product (0,0,4), scaled to (0,0,1). The second triangle has no area, so its
    // normal must be zero and not the result of a division by zero.
    const std::vector<float> first = {0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0};
    const std::vector<float> degenerate = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(float_at(stl, 84 + 4 * i), first[i]) << i;
        // A record is 50 bytes long, twelve floats and two attribute bytes, so the second starts
        // at 84 + 50 = 134 and the first one's attribute bytes lie at 84 + 48 = 132.
        EXPECT_EQ(float_at(stl, 134 + 4 * i), degenerate[i]) << i;
    }
    EXPECT_EQ(stl.substr(132, 2), std::string(2, '\0'));
    // The prefix takes 16 bytes, so 64 of the 100 letters fit before the header is cut at 80.
    const std::string long_name(100, 'x');
    EXPECT_EQ(routes::slicers::stl_bytes(mesh, long_name).substr(0, 80),
              ("Brimlow export: " + long_name).substr(0, 80));
    // The largest float is about 3.4e38, so this double has no finite float value; the export
    // throws instead of writing a broken coordinate.
    mesh.vertices[1][0] = 1e39;
    EXPECT_THROW(routes::slicers::stl_bytes(mesh, "x"), std::overflow_error);
}

TEST(SafeObjectName, KeepsWordCharactersDashesAndDots) {
    // Letters outside ASCII stay in file names, unlike in the STL header. Each other character
    // becomes one underscore, hence two in a row for the space and the bracket.
    EXPECT_EQ(routes::slicers::safe_object_name("Teil (1)/ä"), "Teil__1__ä");
    EXPECT_EQ(routes::slicers::safe_object_name("a-b.c_d"), "a-b.c_d");
    // The dots may stay because the slash is replaced: the result is one file name and cannot lead
    // to another folder.
    EXPECT_EQ(routes::slicers::safe_object_name("../x y"), ".._x_y");
}

class OpenSlicerObject : public test_support::RoutesOnDatabase {
  protected:
    OpenSlicerObject()
        : RoutesOnDatabase(routes::slicers::add_routes),
          _runtime("XDG_RUNTIME_DIR", (_dir.root() / "run").c_str()) {}

    void SetUp() override {
        // Only the runtime folder is made here. The export folder in it is left to the route,
        // whose choice of rights one of the tests checks.
        fs::create_directories(_dir.root() / "run");
        fs::create_directories(models());
        write_model_fixture(models() / "Benchy.3mf");
        recorder = test_support::write_recording_slicer(_dir.root() / "slicer");
        configure(Json::array({{{"name", "Rec"}, {"path", recorder.string()}}}));
    }

    fs::path models() const { return _dir.root() / "models"; }
    fs::path exports() const { return _dir.root() / "run" / "brimlow_exports"; }
    void configure(const Json& slicers) const { test_support::configure_slicers(_dir, slicers); }
    // Adds the row alone and no file, so a test can name a model that does not exist. The objects
    // text is stored as given, even when it is not JSON; a null pointer becomes SQL NULL.
    std::int64_t model_row(const std::string& name, const char* objects) const {
        const std::int64_t id = FileRow(models().string()).named(name).type("3mf").insert();
        test_support::execute("UPDATE stl_files SET tmf_objects=? WHERE id=?",
                              {objects == nullptr ? core::sqlite::Value() : objects, id});
        return id;
    }
    http::TestResponse open(std::int64_t id, const std::string& body) const {
        return client().post("/api/files/" + std::to_string(id) + "/open-slicer-object", body);
    }
    std::string recorded_argv() const { return test_support::recorded_argv(_dir.root()); }

    test_support::ScopedEnv _runtime;
    fs::path recorder;
};

TEST_F(OpenSlicerObject, ExportsTheObjectUnderItsSafeNameAndOpensIt) {
    const std::int64_t id =
        model_row("Benchy.3mf", R"([{"name": "Teil (1)/ä"}, {"name": "Second"}])");
    const fs::path exported = exports() / "Benchy_Teil__1__ä.stl";
    // The body names no index, so the first object is meant.
    const http::TestResponse r = open(id, "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        r.json(),
        (Json{{"opened", exported.string()}, {"slicer", "Rec"}, {"object_name", "Teil (1)/ä"}}));
    EXPECT_EQ(recorded_argv(), exported.string() + "\n");
    const std::string stl = test_support::read_file(exported);
    // The length keeps the zero at the end of the literal, which a plain C string would lose: 26
    // characters of text and the first padding byte.
    EXPECT_TRUE(stl.starts_with(std::string("Brimlow export: Teil (1)/?\0", 27)));
    EXPECT_EQ(count_of(stl), 2u);
    struct stat info {};
    ASSERT_EQ(::stat(exports().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Without stored names the route makes one up from the index, here Object_1, for both the file
    // and the answer.
    test_support::execute("UPDATE stl_files SET tmf_objects=NULL WHERE id=?", {id});
    const http::TestResponse unnamed = open(id, R"({"object_index": 1})");
    EXPECT_EQ(unnamed.json()["opened"], (exports() / "Benchy_Object_1.stl").string());
    EXPECT_EQ(unnamed.json()["object_name"], "Object_1");
}

TEST_F(OpenSlicerObject, ExportsTheRealModel) {
    const fs::path real = models() / "torus_and_nut.3mf";
    fs::copy_file(test_support::real_file("torus_and_nut.3mf"), real);
    // Object names that cannot be parsed must not stop the export; the name made from the index is
    // used.
    const std::int64_t id = model_row("torus_and_nut.3mf", "not json");
    const http::TestResponse r = open(id, R"({"object_index": 0})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string stl = test_support::read_file(exports() / "torus_and_nut_Object_0.stl");
    EXPECT_EQ(count_of(stl), 620u);
    EXPECT_EQ(stl.size(), 84u + 50 * 620);
    EXPECT_EQ(open(id, R"({"object_index": 1})").json()["detail"],
              "Objekt 1 nicht gefunden oder leer");
}

TEST_F(OpenSlicerObject, AnswersTheFailuresWithTheirTexts) {
    test_support::write_file(models() / "fake.3mf", "no zip at all");
    test_support::write_file(models() / "part.stl", "solid\n");
    const std::int64_t fake = model_row("fake.3mf", nullptr);
    const std::int64_t stl = FileRow(models().string()).named("part.stl").insert();
    const std::int64_t gone = model_row("gone.3mf", nullptr);
    const std::int64_t benchy = model_row("Benchy.3mf", "[]");
    auto huge_model = zip_fixture::deflate_member("3D/3dmodel.model", "<model/>");
    // The member really holds a few bytes, so the refusal has to come from the recorded size,
    // before anything is unpacked to that length.
    huge_model.size = 0xF0000000u;  // recorded far above the cap
    zip_fixture::write_raw_zip(models() / "huge.3mf", {huge_model});
    const std::int64_t huge = model_row("huge.3mf", nullptr);
    struct Case {
        const char* name;
        std::int64_t id;
        const char* body;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"no row", 999, "{}", 404, "Datei nicht gefunden"},
        {"file gone", gone, "{}", 404, "Datei nicht mehr vorhanden"},
        {"not a 3MF", stl, "{}", 400, "Nur für 3MF-Dateien verfügbar"},
        {"not a ZIP", fake, "{}", 400, "Ungültiges 3MF-Archiv"},
        {"member above the cap", huge, "{}", 500,
         "3MF-Parsing fehlgeschlagen: model documents larger than 536870912 bytes in all"},
        {"index out of range", benchy, R"({"object_index": 2})", 404,
         "Objekt 2 nicht gefunden oder leer"},
        {"negative index", benchy, R"({"object_index": -1})", 404,
         "Objekt -1 nicht gefunden oder leer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::TestResponse r = open(c.id, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json()["detail"], c.detail);
    }
    configure(Json::array({{{"name", "X"}, {"path", "/nowhere/x"}}}));
    // Row 999 does not exist either, so this text shows that the slicer is settled before the file
    // is looked up.
    EXPECT_EQ(open(999, "{}").json()["detail"], "Slicer nicht gefunden: /nowhere/x");
    configure(Json::array());
    EXPECT_EQ(open(999, "{}").json()["detail"], "Kein Slicer konfiguriert.");
}

TEST_F(OpenSlicerObject, NeverWritesThroughALinkOrIntoAFolderOpenToOthers) {
    const std::int64_t id = model_row("Benchy.3mf", "[]");
    // The folder is made in advance with the rights the route accepts, so the link is the only
    // reason left for the failure.
    fs::create_directories(exports());
    fs::permissions(exports(), fs::perms(0700));
    const fs::path target = _dir.root() / "victim";
    test_support::write_file(target, "keep me");
    fs::create_symlink(target, exports() / "Benchy_Object_0.stl");
    http::TestResponse r = open(id, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.json()["detail"].get<std::string>().starts_with("STL-Export fehlgeschlagen: "));
    EXPECT_EQ(test_support::read_file(target), "keep me");

    // With the link gone, the folder's open rights alone must cause the next refusal.
    fs::remove(exports() / "Benchy_Object_0.stl");
    fs::permissions(exports(), fs::perms(0777));
    EXPECT_EQ(open(id, "{}").status, 500);
    EXPECT_FALSE(fs::exists(exports() / "Benchy_Object_0.stl"));
}

// Debian's slicer, where the setup script installed it, reads what we export.
TEST_F(OpenSlicerObject, TheRealSlicerReadsTheExport) {
    if (!fs::exists("/usr/bin/prusa-slicer"))
        GTEST_SKIP() << "/usr/bin/prusa-slicer is not installed";
    const fs::path check = _dir.root() / "check.stl";
    configure(Json::array({{{"name", "PrusaSlicer"},
                            {"path", "/usr/bin/prusa-slicer"},
                            {"args", "--export-stl --output '" + check.string() + "' {file}"}}}));
    fs::copy_file(test_support::real_file("torus_and_nut.3mf"), models() / "torus_and_nut.3mf");
    ASSERT_EQ(open(model_row("torus_and_nut.3mf", nullptr), "{}").status, 200);
    // The slicer runs on its own: its file is done when it holds all the
    // triangles its header counts.
    const auto complete = [](const std::string& stl) {
        // The size is tested first because count_of reads bytes 80 to 83, which a file still being
        // written may not have.
        return stl.size() >= 84u && stl.size() == 84u + 50 * count_of(stl);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!complete(test_support::read_file(check)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string stl = test_support::read_file(check);
    ASSERT_GE(stl.size(), 84u);
    EXPECT_EQ(stl.size(), 84u + 50 * count_of(stl));
    // A header with a count of zero is a complete file of 84 bytes and would pass the size check,
    // so the count is checked too.
    EXPECT_GT(count_of(stl), 0u);
}

}  // namespace
