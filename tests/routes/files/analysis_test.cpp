/*
 * Tests the analyze route of a single file, from the request through an external renderer program
 * to the database row and the picture in the thumbnail folder. A test puts a model and its row in
 * place, chooses which renderers can be found, posts the request and then compares the answer with
 * the stored row. Real renderers show that the whole path works; small shell scripts in their
 * place produce exact figures or failures. Renderer discovery and the retry pause are state of the
 * whole process, so the fixture sets them up and puts them back around every test.
 */
#include "routes/files/analysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "routes/database_routes.h"
#include "routes/files.h"
#include "routes/files/analysis_common.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::query_value;

class Analysis : public test_support::RoutesOnDatabase {
  protected:
    Analysis() : RoutesOnDatabase(routes::files::add_routes) {
        fs::create_directories(core::config::THUMB_DIR());
        fs::create_directories(models());
        fs::create_directories(programs());
        // Without a pause the failing renders below are retried at once, and the tests do not have
        // to wait.
        routes::files::set_retry_pause(std::chrono::milliseconds(0));
    }
    // Both settings outlive the fixture object, so they are put back here; otherwise later tests
    // in the same process would search this test's folders and retry without a pause.
    ~Analysis() override {
        scanner::renderer::reset_discovery();
        routes::files::set_retry_pause(std::chrono::milliseconds(1000));
    }

    fs::path models() const { return _dir.root() / "models"; }
    fs::path programs() const { return _dir.root() / "programs"; }
    static fs::path thumbs() { return core::config::THUMB_DIR(); }

    void use_real_renderers() const {
        scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    }
    // A stand-in renderer of that name, and only stand-ins from now on.
    void use_fake(const std::string& name, const std::string& script) const {
        // A script receives the path of the picture to write as its second argument and prints the
        // figures as JSON on standard output. Discovery is reset after the script is written and
        // sees this folder alone, so an installed renderer cannot step in.
        test_support::write_script(programs() / name, script);
        scanner::renderer::reset_discovery(std::vector<fs::path>{programs()});
    }

    // A copy of a real model with its row; the row is not analysed yet.
    std::int64_t model_row(const std::string& real, const std::string& name,
                           const core::sqlite::Value& hash, const std::string& type) {
        // Works on a copy, which may replace one of the same name from an earlier call.
        fs::copy_file(test_support::real_file(real), models() / name,
                      fs::copy_options::overwrite_existing);
        const std::int64_t id =
            test_support::FileRow(models().string()).named(name).type(type).insert();
        // The row must be marked as not parsed, or the route would answer already_parsed without
        // rendering. The triangle count starts at 0, so a figure found later comes from the
        // analysis.
        execute("UPDATE stl_files SET file_hash=?, geometry_parsed=0, triangle_count=0 WHERE id=?",
                {hash, id});
        return id;
    }

    http::TestResponse analyze(std::int64_t id, const std::string& query = "") const {
        return client().post("/api/files/" + std::to_string(id) + "/analyze" + query, "");
    }

    // Reads the row back with its keys in the order of the SELECT. One test compares the dumped
    // text, so a change to this column list has to be made in its expected record too. An id
    // without a row makes at(0) throw.
    Json row_of(std::int64_t id) const {
        return core::database::db_session([&](core::database::Connection& conn) {
            return conn
                .execute(
                    "SELECT triangle_count, vertex_count, object_count, bbox_x, bbox_y, "
                    "bbox_z, thumbnail_path, geometry_parsed, mesh_errors, voxel_grid, "
                    "tmf_objects, center_x FROM stl_files WHERE id=?",
                    {id})
                .at(0)
                .to_json();
        });
    }
};

TEST_F(Analysis, MeasuresAndDrawsRealMeshes) {
    use_real_renderers();
    const struct {
        const char* real;
        const char* name;
        const char* type;
    } cases[] = {{"pyramid.stl", "Pyramide.stl", "stl"},
                 {"hex_nut.obj", "nut.obj", "obj"},
                 {"box.stl", "Box.stl", ""}};
    for (const auto& c : cases) {
        const std::int64_t id = model_row(c.real, c.name, "h1", c.type);
        const http::TestResponse answer = analyze(id);
        ASSERT_EQ(answer.status, 200) << c.name << answer.body;
        const Json result = answer.json();
        const Json row = row_of(id);
        // The picture is named after the file's stem and its hash: Pyramide.stl with hash h1 gives
        // Pyramide_h1.png. The hash is the same in all cases, so the stem keeps the pictures
        // apart.
        const std::string thumb =
            std::string(c.name).substr(0, std::string(c.name).rfind('.')) + "_h1.png";
        EXPECT_GT(result["triangle_count"].get<int>(), 0) << c.name;
        EXPECT_EQ(result["triangle_count"], row["triangle_count"]) << c.name;
        EXPECT_EQ(result["vertex_count"], row["vertex_count"]) << c.name;
        EXPECT_EQ(result["object_count"], 1) << c.name;
        // The answer and the row must hold the same rounded numbers, so neither may be taken from
        // the raw render output.
        EXPECT_EQ(result["bbox"], Json({row["bbox_x"], row["bbox_y"], row["bbox_z"]})) << c.name;
        EXPECT_EQ(result["thumbnail"], "/api/thumbnails/" + thumb) << c.name;
        EXPECT_EQ(row["thumbnail_path"], thumb) << c.name;
        EXPECT_EQ(row["geometry_parsed"], 1) << c.name;
        EXPECT_GT(fs::file_size(thumbs() / thumb), 0u) << c.name;
        if (std::string(c.type) == "obj") {
            EXPECT_EQ(row["mesh_errors"], "") << c.name;
        }
        // The first call marked the row as parsed, so the second one stops before any work.
        EXPECT_EQ(analyze(id).body, R"({"ok":true,"already_parsed":true})") << c.name;
    }
    // No temporary file may be left beside the finished pictures.
    for (const auto& entry : fs::directory_iterator(thumbs())) {
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
}

TEST_F(Analysis, StoresRoundedFiguresAndTheMeshCheckText) {
    use_fake(
        "trirender",
        "printf 'PNG' > \"$2\"; printf '{\"triangle_count\": 12, \"vertex_count\": 8, "
        "\"bbox\": [12.34567, 8.0004, 3.9996], \"non_manifold_edges\": 2, "
        "\"flipped_normals\": 0, \"degenerate_tris\": 0, \"voxel_grid\": 18446744073709551615}'");
    const std::int64_t id = model_row("pyramid.stl", "p.stl", nullptr, "stl");
    const http::TestResponse answer = analyze(id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // A row without a hash has its file hashed for the picture's name.
    const std::string thumb = answer.json()["thumbnail"].get<std::string>();
    EXPECT_TRUE(thumb.starts_with("/api/thumbnails/p_")) << thumb;
    EXPECT_NE(thumb, "/api/thumbnails/p_.png");
    // The name has 32 characters between the underscore and the extension, the length of the
    // computed hash.
    EXPECT_EQ(thumb.size(), std::string("/api/thumbnails/p_.png").size() + 32);
    EXPECT_EQ(answer.body.substr(0, answer.body.find(",\"thumbnail\"")),
              R"({"ok":true,"triangle_count":12,"vertex_count":8,"object_count":1,)"
              R"("bbox":[12.346,8.0,4.0])");
    EXPECT_EQ(row_of(id).dump(),
              Json({{"triangle_count", 12},
                    {"vertex_count", 8},
                    {"object_count", 1},
                    {"bbox_x", 12.346},
                    {"bbox_y", 8.0},
                    {"bbox_z", 4.0},
                    {"thumbnail_path", thumb.substr(16)},
                    {"geometry_parsed", 1},
                    {"mesh_errors", R"({"non_manifold": 2, "flipped": 0, "degenerate": 0})"},
                    {"voxel_grid", -1},
                    {"tmf_objects", "[]"},
                    {"center_x", 0.0}})
                  .dump());
}

// Renders that give no figures: a first analysis marks the row parsed with
// zeros; a forced one changes nothing and names the failure.
TEST_F(Analysis, FailedRendersNeverPassForGeometry) {
    const struct {
        const char* name;
        const char* script;  // empty: no renderer at all
        const char* failure;
    } cases[] = {
        {"crash", "printf 'PNG' > \"$2\"; kill -SEGV $$",
         "der Renderer lieferte keine Modelldaten"},
        {"garbage", "printf 'PNG' > \"$2\"; printf 'no json {'",
         "der Renderer lieferte keine Modelldaten"},
        {"exit", "echo broken >&2; exit 1", "der Renderer lieferte keine Modelldaten"},
        {"missing", "", "Renderer nicht gefunden (trirender)"},
    };
    for (const auto& c : cases) {
        // Takes away the script of the case before, so that the last case really finds no
        // renderer.
        fs::remove(programs() / "trirender");
        if (*c.script) {
            use_fake("trirender", c.script);
        } else {
            scanner::renderer::reset_discovery(std::vector<fs::path>{programs()});
        }
        const std::int64_t id = model_row("pyramid.stl", std::string(c.name) + ".stl", "hh", "stl");
        const std::string thumb = std::string(c.name) + "_hh.png";
        test_support::write_file(thumbs() / thumb, "old picture");
        // A row that looks like an earlier successful analysis, with 42 triangles and a picture,
        // so that a forced run has something to lose.
        execute(
            "UPDATE stl_files SET geometry_parsed=1, triangle_count=42, thumbnail_path=? "
            "WHERE id=?",
            {thumb, id});
        const Json before = row_of(id);
        const http::TestResponse forced = analyze(id, "?force=1");
        EXPECT_EQ(forced.status, 500) << c.name;
        // Searching backwards from position 0 can only match at the start, so this checks the
        // beginning of the message and leaves open what follows it.
        EXPECT_EQ(forced.json()["detail"].get<std::string>().rfind(
                      std::string("Analyse fehlgeschlagen: ") + c.failure, 0),
                  0u)
            << c.name << forced.body;
        EXPECT_EQ(row_of(id), before) << c.name;
        EXPECT_EQ(test_support::read_file(thumbs() / thumb), "old picture") << c.name;

        // The same file and the same broken renderer, but now as a first analysis: the request
        // succeeds, the 42 gives way to 0 and the old picture is still the one answered.
        execute("UPDATE stl_files SET geometry_parsed=0 WHERE id=?", {id});
        const http::TestResponse first = analyze(id);
        EXPECT_EQ(first.body, R"({"ok":true,"triangle_count":0,"vertex_count":0,"object_count":1,)"
                              R"("bbox":[0,0,0],"thumbnail":"/api/thumbnails/)" +
                                  thumb + "\"}")
            << c.name;
        EXPECT_EQ(row_of(id)["triangle_count"], 0) << c.name;
        EXPECT_EQ(row_of(id)["geometry_parsed"], 1) << c.name;
        EXPECT_EQ(test_support::read_file(thumbs() / thumb), "old picture") << c.name;
    }
}

TEST_F(Analysis, DispatchesByTypeAndFlag) {
    const std::int64_t gcode = test_support::FileRow("/m").type("gcode").insert();
    // An inserted FileRow counts as parsed unless it is changed, which is why only two of the four
    // rows need this update.
    execute("UPDATE stl_files SET geometry_parsed=0 WHERE id=?", {gcode});
    const std::int64_t parsed_gcode = test_support::FileRow("/m").type("gcode").insert();
    const std::int64_t gone = test_support::FileRow("/nowhere").insert();
    execute("UPDATE stl_files SET geometry_parsed=0 WHERE id=?", {gone});
    const std::int64_t parsed = test_support::FileRow("/nowhere").insert();
    // The cases show the order of the checks: an unknown id first, then the parsed mark, and only
    // then the type and the file on disk. A parsed G-code row is therefore answered with 200, an
    // unparsed one with 400. Only the exact text 1 forces; true and 01 are treated as no force.
    const struct {
        std::int64_t id;
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {999, "", 404, R"({"detail":"Datei nicht gefunden"})"},
        {gcode, "", 400, R"({"detail":"Unbekannter Dateityp"})"},
        {parsed_gcode, "", 200, R"({"ok":true,"already_parsed":true})"},
        {parsed, "?force=true", 200, R"({"ok":true,"already_parsed":true})"},
        {parsed, "?force=01", 200, R"({"ok":true,"already_parsed":true})"},
        {parsed, "?force=1", 404, R"({"detail":"Datei nicht mehr vorhanden"})"},
        {gone, "", 404, R"({"detail":"Datei nicht mehr vorhanden"})"},
    };
    for (const auto& c : cases) {
        const http::TestResponse answer = analyze(c.id, c.query);
        EXPECT_EQ(answer.status, c.status) << c.id << c.query;
        EXPECT_EQ(answer.body, c.body) << c.id << c.query;
    }
}

TEST_F(Analysis, Analyses3mfModelsWithTheRealRenderer) {
    use_real_renderers();
    const std::int64_t id = model_row("torus_and_nut.3mf", "Torus.3mf", "t1", "3mf");
    const http::TestResponse answer = analyze(id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json result = answer.json();
    const Json row = row_of(id);
    EXPECT_GT(result["triangle_count"].get<int>(), 0);
    EXPECT_EQ(result["triangle_count"], row["triangle_count"]);
    EXPECT_EQ(result["object_count"], row["object_count"]);
    EXPECT_EQ(result["bbox"], Json({row["bbox_x"], row["bbox_y"], row["bbox_z"]}));
    EXPECT_EQ(result["tmf_objects"], row["tmf_objects"]);
    // The objects travel as JSON text inside the JSON answer, so they are parsed a second time.
    const Json objects = Json::parse(result["tmf_objects"].get<std::string>());
    ASSERT_TRUE(objects.is_array());
    for (const Json& object : objects) {
        // Where an object's triangles begin must not reach the answer, and has_thumbnail is
        // present only if the model holds more than one object.
        EXPECT_FALSE(object.contains("tri_start"));
        EXPECT_EQ(object.contains("has_thumbnail"), objects.size() > 1);
    }
    EXPECT_EQ(result["thumbnail"], "/api/thumbnails/Torus_t1.png");
    EXPECT_GT(fs::file_size(thumbs() / "Torus_t1.png"), 0u);

    // Without force an existing picture stays; with force a failed render
    // changes nothing.
    test_support::write_file(thumbs() / "Torus_t1.png", "kept");
    execute("UPDATE stl_files SET geometry_parsed=0 WHERE id=?", {id});
    EXPECT_EQ(analyze(id).status, 200);
    EXPECT_EQ(test_support::read_file(thumbs() / "Torus_t1.png"), "kept");
    // From here on a 3mf render fails, because this type is drawn by lumrender and the search
    // folder holds nothing but the failing script.
    use_fake("lumrender", "exit 2");
    const Json before = row_of(id);
    EXPECT_EQ(analyze(id, "?force=1").status, 500);
    EXPECT_EQ(row_of(id), before);
    EXPECT_EQ(test_support::read_file(thumbs() / "Torus_t1.png"), "kept");
    // A first analysis records the zero figures and keeps the picture.
    execute("UPDATE stl_files SET geometry_parsed=0 WHERE id=?", {id});
    EXPECT_EQ(analyze(id).body,
              R"({"ok":true,"triangle_count":0,"vertex_count":0,"object_count":0,)"
              R"("bbox":[0,0,0],"tmf_objects":"[]","thumbnail":"/api/thumbnails/Torus_t1.png"})");
    // A failed 3mf render records 0 objects, whereas a failed mesh render records 1.
    EXPECT_EQ(row_of(id)["object_count"], 0);
    EXPECT_EQ(row_of(id)["geometry_parsed"], 1);
}

TEST_F(Analysis, ModelsWithoutMeshDataAreMarkedParsed) {
    // The content is not a zip archive, so there is no mesh to find. The row is still marked as
    // parsed, which keeps later requests from trying again, and its thumbnail entry stays as it
    // was.
    test_support::write_file(models() / "empty.3mf", "no archive");
    const std::int64_t id = test_support::FileRow(models().string())
                                .named("empty.3mf")
                                .type("3mf")
                                .thumbnail("x.png")
                                .insert();
    execute("UPDATE stl_files SET geometry_parsed=0, file_hash='e' WHERE id=?", {id});
    EXPECT_EQ(analyze(id).body, R"({"ok":true,"no_mesh":true})");
    EXPECT_EQ(row_of(id)["geometry_parsed"], 1);
    EXPECT_EQ(row_of(id)["thumbnail_path"], "x.png");
}

}  // namespace
