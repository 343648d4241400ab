/*
 * Requests /api/sidebar-data and compares the answer with counts worked out by hand, once for a
 * fresh database and once for a seeded one. The seeded test inserts files, tags, categories and
 * print rows straight into the database, picking rows that a slightly wrong query would count too,
 * and then compares the whole JSON at once. Because the JSON type keeps member order, the
 * comparisons also fix the order of the members.
 */
#include "routes/folders/sidebar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "http/test_client.h"
#include "routes/database_routes.h"
#include "routes/folders.h"
#include "support/data_dir.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::FileRow;

class SidebarData : public test_support::RoutesOnDatabase {
  protected:
    SidebarData() : RoutesOnDatabase(routes::folders::add_routes) {}

    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns Json; after a wrong status the body is still parsed.
    Json sidebar() const {
        const http::TestResponse answer = client().get("/api/sidebar-data");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    }
};

TEST_F(SidebarData, AFreshDatabaseAnswersZeros) {
    const Json answer = sidebar();
    // Compared as text, so zero counts must be present and in this order, not merely absent.
    EXPECT_EQ(answer["counts"].dump(),
              R"({"total":0,"favorites":0,"new":0,"ratings":{"5":0,"4":0,"3":0,"2":0,"1":0},)"
              R"("stl":0,"tmf":0,"obj":0,"step":0,"f3d":0,"gcode_files":0,"printed":0,)"
              R"("has_gcode":0})");
    EXPECT_EQ(answer["tags"], Json::array());
    // A fresh database already brings eight categories, which is why the seeded test deletes them
    // first.
    ASSERT_EQ(answer["categories"].size(), 8u);
    for (const Json& category : answer["categories"]) {
        EXPECT_EQ(category["count"], 0);
        EXPECT_TRUE(category["keywords"].is_string());
    }
    EXPECT_EQ(answer["materials"], Json::array());
    EXPECT_EQ(answer["printers"], Json::array());
    EXPECT_EQ(answer["nozzles"], Json::array());
    EXPECT_EQ(answer["imported_folder"], nullptr);
    std::vector<std::string> members;
    // Collects the names in the order they were sent; a new, missing or moved member fails here.
    for (const auto& [key, value] : answer.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"counts", "tags", "categories", "materials",
                                                 "printers", "nozzles", "imported_folder"}));
}

TEST_F(SidebarData, CountsVisibleFilesAndEmbeddedPrints) {
    // "_" in the data directory's path must not act as a wildcard.
    const fs::path base = _dir.root() / "lib_x";
    // The imported folder is expected beside the data directory, as "lib_x/Importiert" next to
    // "lib_x/data". The variable must be set before the request is made.
    const test_support::ScopedEnv data_dir("BRIMLOW_DATA_DIR", (base / "data").string());
    const std::string imported = (base / "Importiert").string();

    // Total 12 is the 14 inserted rows less the two hidden ones. The stl count of 5 is this "STL"
    // row plus the four visible rows below that name no type.
    const std::int64_t stl = FileRow("/m").type("STL").favorite().rating(5).insert();
    FileRow("/m").type("3mf").unseen().rating(5).insert();
    FileRow("/m").type("obj").rating(1).insert();
    FileRow("/m").type("stp").insert();
    FileRow("/m").type("STEP").insert();
    FileRow("/m").type("F3D").insert();  // f3d counts exact only
    FileRow("/m").type("f3d").insert();
    FileRow("/m").type("gcode").insert();
    const std::int64_t hidden = FileRow("/m").hidden().favorite().insert();
    FileRow(imported + "/sub").insert();
    FileRow(imported).hidden().insert();
    // Of these rows just the visible one in "Importiert/sub" counts as imported. "libyx" would
    // match if "_" stood for any character, "importiert" if case were ignored, and
    // "Importiert-alt" if a bare prefix were enough.
    FileRow((_dir.root() / "libyx" / "Importiert" / "sub").string()).insert();
    FileRow((base / "importiert" / "sub").string()).insert();
    FileRow(imported + "-alt").insert();

    execute("DELETE FROM categories");
    execute("INSERT INTO tags (id, name, color) VALUES (1, 'rot', '#f00'), (2, 'Blau', '')");
    execute("INSERT INTO categories (id, name, icon, keywords) VALUES (1, 'Teile', 'x', NULL)");
    execute("INSERT INTO file_tags VALUES (?, 1), (?, 2)", {stl, hidden});
    execute("INSERT INTO file_categories VALUES (?, 1)", {stl});
    // The id stl + 1 means the 3mf row, inserted right after the first, and relies on consecutive
    // ids. Its empty material, empty printer and nozzle 0 must give no list entries. The two PLA
    // rows of one file make file_count 1, and the PETG row counts although its file is hidden; the
    // tag "Blau" on that same file stays at 0.
    execute(
        "INSERT INTO print_log (file_id, printed_at, filament_type, printer_model, "
        "nozzle_diameter, embedded_in_3mf) VALUES (?, 'x', 'PLA', 'MK4', 0.4, 1), "
        "(?, 'x', 'PLA', 'MK4', 0.4, 1), (?, 'x', 'PETG', 'X1', 0.6, 1), (?, 'x', '', '', 0, 0)",
        {stl, stl, hidden, stl + 1});

    // The imported path is pasted unescaped into the JSON text, so the temp path must hold no
    // quote or backslash.
    EXPECT_EQ(sidebar(), Json::parse(R"({
        "counts": {"total": 12, "favorites": 1, "new": 1,
                   "ratings": {"5": 2, "4": 0, "3": 0, "2": 0, "1": 1},
                   "stl": 5, "tmf": 1, "obj": 1, "step": 2, "f3d": 1, "gcode_files": 1,
                   "printed": 3, "has_gcode": 2},
        "tags": [{"id": 2, "name": "Blau", "color": "", "count": 0},
                 {"id": 1, "name": "rot", "color": "#f00", "count": 1}],
        "categories": [{"id": 1, "name": "Teile", "icon": "x", "keywords": "", "count": 1}],
        "materials": [{"material": "PETG", "file_count": 1}, {"material": "PLA", "file_count": 1}],
        "printers": [{"printer_model": "MK4", "file_count": 1}, {"printer_model": "X1", "file_count": 1}],
        "nozzles": [{"nozzle_diameter": 0.4, "file_count": 1}, {"nozzle_diameter": 0.6, "file_count": 1}],
        "imported_folder": {"path": ")" +
                                     imported + R"(", "count": 1}})"));
}

}  // namespace
