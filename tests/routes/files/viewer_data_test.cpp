/*
 * Checks the two ways a 3MF model reaches the 3D viewer: as XML holding only its mesh objects, and
 * as a binary mesh stream. For the XML the route reads the model members of the archive itself,
 * strips namespaces and joins the objects that have a mesh. For the stream it hands the file to
 * the lumrender program in the application folder and turns that program's output and exit code
 * into an answer. Each test first puts the model on disk and its row into the database, then asks
 * by the row's id; tests that need the renderer also have to place it first.
 */
#include "routes/files/viewer_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/database_routes.h"
#include "routes/files.h"
#include "support/place_program.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::FileRow;

TEST(ModelText, KeepsObjectsWithMeshAndVertex) {
    // An object counts only if a plain <mesh> tag and a vertex come before its closing tag. So
    // components, empty vertices, a mesh tag with attributes and an unclosed object give nothing.
    // The search starts at the bare text <object, which is why <objects> in the third case becomes
    // the start of the match.
    const struct {
        const char* text;
        std::vector<std::string> objects;
    } cases[] = {
        {R"(<object id="1"><mesh><vertices><vertex x="0"/></vertices></mesh></object>)"
         R"(<object id="2"><components/></object>)",
         {R"(<object id="1"><mesh><vertices><vertex x="0"/></vertices></mesh></object>)"}},
        {R"(<object id="1"><mesh><vertices></vertices></mesh></object>)", {}},
        {R"(<objects><object id="3"><mesh><vertex/></mesh></object>)",
         {R"(<objects><object id="3"><mesh><vertex/></mesh></object>)"}},
        {R"(<object id="4"><mesh unit="x"><vertex/></mesh></object>)", {}},
        {"<object id=\"5\">\n<mesh>\n<vertex/>\n</mesh>\n</object>tail<object id=\"6\">",
         {"<object id=\"5\">\n<mesh>\n<vertex/>\n</mesh>\n</object>"}},
        {R"(<object id="7")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(routes::files::mesh_objects(c.text), c.objects) << c.text;
}

class ViewerData : public test_support::RoutesOnDatabase {
  protected:
    ViewerData() : RoutesOnDatabase(routes::files::add_routes) {}

    // Adds only the database row and never looks at the disk, so a path without a file can be
    // indexed too, as gone.3mf is below.
    std::int64_t indexed(const fs::path& path) {
        return FileRow(path.parent_path().string()).named(path.filename().string()).insert();
    }
    std::string url(std::int64_t id, const char* kind) const {
        return "/api/files/" + std::to_string(id) + "/" + kind;
    }
    // Compares the whole JSON body, so a refusal may carry nothing besides its detail.
    void expect_refusal(const std::string& url, int status, const std::string& detail) const {
        const http::TestResponse answer = client().get(url);
        EXPECT_EQ(answer.status, status) << url;
        EXPECT_EQ(answer.json(), Json({{"detail", detail}})) << url;
    }
    fs::path models() const { return _dir.root() / "models"; }
};

TEST_F(ViewerData, AnswersTheMeshObjectsOfARealModel) {
    fs::create_directories(models());
    // The copy gets an upper-case extension on purpose: the 3MF check must ignore letter case.
    fs::copy_file(test_support::real_file("torus_and_nut.3mf"), models() / "Torus.3MF");
    const http::TestResponse answer =
        client().get(url(indexed(models() / "Torus.3MF"), "model-xml"));
    ASSERT_EQ(answer.status, 200);
    // Only the start of the header is compared, which leaves room for a charset parameter.
    EXPECT_EQ(answer.header("Content-Type").rfind("application/xml", 0), 0u);
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model>\n<resources>\n<object ";
    EXPECT_EQ(answer.body.substr(0, head.size()), head);
    EXPECT_TRUE(answer.body.ends_with("</object>\n</resources>\n</model>"));
    std::size_t objects = 0;
    // The trailing space in the search text keeps <objects and </object> out of the count, and
    // ++pos steps past the last hit so that the search moves on.
    for (std::size_t pos = 0; (pos = answer.body.find("<object ", pos)) != std::string::npos;
         ++pos) {
        ++objects;
    }
    EXPECT_EQ(objects, 1u);  // the model holds one object, torus and nut as one mesh
    EXPECT_EQ(answer.body.find("xmlns"), std::string::npos);
    EXPECT_EQ(answer.body.find("<build"), std::string::npos);
}

TEST_F(ViewerData, JoinsObjectsOfEveryModelMemberInNameOrder) {
    // A byte order mark, prefixed tags and a prefixed attribute, none of which may show in the
    // answer: p:UUID becomes UUID. Object 9 holds only components and drops out.
    const std::string main =
        "\xEF\xBB\xBF<p:model xmlns:p=\"urn:p\" xmlns=\"urn:core\"><p:resources>"
        "<p:object p:UUID=\"u1\" id=\"1\"><p:mesh><p:vertices><p:vertex x=\"0\"/></p:vertices>"
        "</p:mesh></p:object><object id=\"9\"><components><component objectid=\"2\"/>"
        "</components></object></p:resources></p:model>";
    const std::string part =
        "<model><resources><object id=\"2\" name=\"Teil\"><mesh><vertices><vertex x=\"1\"/>"
        "</vertices></mesh></object></resources></model>";
    fs::create_directories(models());
    // Stored in reverse on purpose. By name 3D/3dmodel.model comes before 3D/Objects/part.model,
    // since the digit 3 sorts before the letter O. Metadata/x.xml holds a mesh but is no .model
    // member, so it must not appear.
    zip_fixture::write_zip(models() / "a.3mf",
                           {{"3D/Objects/part.model", part},
                            {"3D/3dmodel.model", main},
                            {"Metadata/x.xml", "<object><mesh><vertex/></mesh></object>"}});
    EXPECT_EQ(client().get(url(indexed(models() / "a.3mf"), "model-xml")).body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model>\n<resources>\n"
              "<object UUID=\"u1\" id=\"1\"><mesh><vertices><vertex x=\"0\"/></vertices></mesh>"
              "</object>\n"
              "<object id=\"2\" name=\"Teil\"><mesh><vertices><vertex x=\"1\"/></vertices></mesh>"
              "</object>\n</resources>\n</model>");
}

TEST_F(ViewerData, RefusesWhatIsNoReadableModel) {
    fs::create_directories(models());
    test_support::write_file(models() / "broken.3mf", "no zip at all");
    test_support::write_file(models() / "part.stl", "solid");
    test_support::write_file(models() / "x.3mf.bak", "solid");
    zip_fixture::write_zip(models() / "components.3mf",
                           {{"3D/3dmodel.model", "<object id=\"1\"><components/></object>"}});
    // A member whose directory claims more than the cap is skipped unread.
    zip_fixture::RawMember huge =
        zip_fixture::stored_member("3D/3dmodel.model", "<object><mesh><vertex/></mesh></object>");
    // Only the claimed size changes. The content is tiny and does hold a mesh, so the 404 expected
    // below can only come from skipping the member.
    huge.size = static_cast<std::uint32_t>(routes::files::MAX_MODEL_SIZE + 1);
    zip_fixture::write_raw_zip(models() / "huge.3mf", {huge});
    // One that claims less than it holds is refused as damaged.
    zip_fixture::RawMember lying =
        zip_fixture::stored_member("3D/3dmodel.model", "<object><mesh><vertex/></mesh></object>");
    lying.size = 5;
    zip_fixture::write_raw_zip(models() / "lying.3mf", {lying});

    const std::int64_t gone = indexed(models() / "gone.3mf");
    // 404 stands for a missing row, a missing file or a model without meshes, 400 for a file that
    // is no 3MF or cannot be read as one. Only the last extension counts, so x.3mf.bak is no 3MF.
    // No renderer is placed here, so the model-bin cases must be refused before it is looked for.
    const struct {
        std::string url;
        int status;
        const char* detail;
    } cases[] = {
        {"/api/files/999/model-xml", 404, "Datei nicht gefunden"},
        {"/api/files/999/model-bin", 404, "Datei nicht gefunden"},
        {url(gone, "model-xml"), 404, "Datei nicht mehr vorhanden"},
        {url(gone, "model-bin"), 404, "Datei nicht mehr vorhanden"},
        {url(indexed(models() / "part.stl"), "model-xml"), 400, "Keine 3MF-Datei"},
        {url(indexed(models() / "x.3mf.bak"), "model-bin"), 400, "Keine 3MF-Datei"},
        {url(indexed(models() / "broken.3mf"), "model-xml"), 400, "Ungültige 3MF-Datei"},
        {url(indexed(models() / "lying.3mf"), "model-xml"), 400, "Ungültige 3MF-Datei"},
        {url(indexed(models() / "components.3mf"), "model-xml"), 404,
         "Keine Mesh-Daten in der 3MF-Datei"},
        {url(indexed(models() / "huge.3mf"), "model-xml"), 404,
         "Keine Mesh-Daten in der 3MF-Datei"},
    };
    for (const auto& c : cases) expect_refusal(c.url, c.status, c.detail);
}

// Copies the four bytes instead of casting the pointer, as pos may be unaligned after a name of
// odd length. The value comes out in the host's byte order, and the caller must make sure that pos
// + 4 lies within the bytes.
std::uint32_t u32_at(const std::string& bytes, std::size_t pos) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + pos, 4);
    return v;
}

TEST_F(ViewerData, PassesOnTheRealRenderersMeshStream) {
    test_support::place_program(test_support::built_program("lumrender"), _dir.app());
    fs::create_directories(models());
    fs::copy_file(test_support::real_file("torus_and_nut.3mf"), models() / "t.3mf");
    const http::TestResponse answer = client().get(url(indexed(models() / "t.3mf"), "model-bin"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
    ASSERT_GE(answer.body.size(), 8u);
    EXPECT_EQ(u32_at(answer.body, 0), 1u);  // objects, little-endian
    // The object's record: name, vertices, triangles, and nothing after.
    const std::uint32_t name_length = u32_at(answer.body, 4);
    // The first 8 bytes are the object count and the length of the name, so the vertex count
    // starts right behind the name.
    std::size_t pos = 8 + name_length;
    const std::uint32_t vertices = u32_at(answer.body, pos);
    // Steps over the count itself and 12 bytes for each vertex. 12ull widens the product, which
    // could overflow in 32 bits.
    pos += 4 + 12ull * vertices;
    const std::uint32_t triangles = u32_at(answer.body, pos);
    EXPECT_GT(vertices, 0u);
    EXPECT_GT(triangles, 0u);
    // Triangles take 12 bytes each as well. Equality, not at least, is what shows that nothing
    // follows the only object.
    EXPECT_EQ(pos + 4 + 12ull * triangles, answer.body.size());
}

// The raw string needs the delimiter x because its text contains a closing parenthesis followed by
// a quote, which would end a plain one. Both the real renderer and the scripted one have to lead
// to this same body.
const std::string kTooLarge =
    R"x({"detail":"Modell zu groß für die 3D-Ansicht (mehr als 64 MiB Mesh-Daten)"})x";

// One mesh of 3,000 triangles that components place 12,000 times: a small
// archive whose mesh stream would take 668 MB.
std::string repeated_mesh_model() {
    std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" )"
        R"(xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)"
        R"(<object id="1" type="model"><mesh><vertices>)";
    // Triangle i uses the vertices i, i + 1 and i + 2, so 3,000 triangles need 3,002 vertices: the
    // last one ends at 2999 + 2 = 3001. With y alternating between 0 and 1 the strip zigzags and
    // no triangle collapses into a line.
    for (int i = 0; i < 3002; ++i) {
        xml +=
            "<vertex x=\"" + std::to_string(i) + "\" y=\"" + std::to_string(i % 2) + "\" z=\"0\"/>";
    }
    xml += "</vertices><triangles>";
    for (int i = 0; i < 3000; ++i) {
        xml += "<triangle v1=\"" + std::to_string(i) + "\" v2=\"" + std::to_string(i + 1) +
               "\" v3=\"" + std::to_string(i + 2) + "\"/>";
    }
    xml += R"(</triangles></mesh></object><object id="2" type="model"><components>)";
    for (int i = 0; i < 12000; ++i) {
        // The transform is the identity followed by a shift of i along z, so no two placements
        // coincide.
        xml += R"(<component objectid="1" transform="1 0 0 0 1 0 0 0 1 0 0 )" + std::to_string(i) +
               R"("/>)";
    }
    return xml + R"(</components></object></resources><build><item objectid="2"/></build></model>)";
}

TEST_F(ViewerData, RefusesAMeshStreamAboveTheViewersCap) {
    test_support::place_program(test_support::built_program("lumrender"), _dir.app());
    fs::create_directories(models());
    zip_fixture::write_zip(models() / "many.3mf", {{"3D/3dmodel.model", repeated_mesh_model()}});
    const http::TestResponse answer =
        client().get(url(indexed(models() / "many.3mf"), "model-bin"));
    // A stream that was not refused is far too long to print.
    ASSERT_EQ(answer.status, 413) << answer.body.size() << " bytes";
    EXPECT_EQ(answer.body, kTooLarge);
}

TEST_F(ViewerData, ReportsWhatTheRendererDid) {
    fs::create_directories(models());
    // No archive at all, and still no 400: the model-bin route leaves it to the renderer to judge
    // the content.
    test_support::write_file(models() / "m.3mf", "whatever");
    const std::string bin = url(indexed(models() / "m.3mf"), "model-bin");
    const fs::path program = _dir.app() / "lumrender";
    // Has to run before the loop below, which puts a script in the renderer's place.
    const http::TestResponse missing = client().get(bin);
    EXPECT_EQ(missing.status, 500);
    EXPECT_TRUE(missing.json()["detail"].get<std::string>().starts_with(
        "lumrender Binary nicht gefunden \u2014 "));
    // Success needs exit code 0 and some output. On failure the trimmed error output becomes the
    // end of the detail, empty if there was none; for a model that is too large the client gets
    // the fixed message instead. In the 200 case a wrong argument skips the printf, so the four
    // zero bytes would be missing. That body is built with its length, 4 + 8 = 12, since a zero
    // byte would end the literal.
    const struct {
        std::string script;
        int status;
        std::string body;
    } cases[] = {
        {"printf 'abc'", 500, R"({"detail":"lumrender --parse-3mf: leere Ausgabe"})"},
        {"exit 3", 500, R"({"detail":"lumrender --parse-3mf fehlgeschlagen: "})"},
        {"printf '  kaputt \\n' >&2; exit 1", 500,
         R"({"detail":"lumrender --parse-3mf fehlgeschlagen: kaputt"})"},
        // Standard input is the model file; the arguments ask for the mesh
        // stream within the viewer's cap.
        {"[ \"$#\" = 3 ] && [ \"$1\" = --parse-3mf ] && [ \"$2\" = --max-bytes ] && "
         "[ \"$3\" = 67108864 ] && printf '\\0\\0\\0\\0'; cat",
         200, std::string("\0\0\0\0whatever", 12)},
        {"printf 'ERROR: too large' >&2; exit 4", 413, kTooLarge},
    };
    // The same URL has to give a new result for each script, so an answer kept from an earlier run
    // would fail here.
    for (const auto& c : cases) {
        test_support::write_script(program, c.script);
        const http::TestResponse answer = client().get(bin);
        EXPECT_EQ(answer.status, c.status) << c.script;
        EXPECT_EQ(answer.body, c.body) << c.script;
    }
}

}  // namespace
