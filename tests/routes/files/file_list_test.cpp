/*
 * Tests the three listing routes for files: the full listing, the page of cards and the position
 * of one file within a page listing. Requests go through the test client, and the ids, records or
 * totals of the answers are compared with rows inserted by the test. The same filters run through
 * the routes, so many cases are put to more than one of them and the answers must agree. The last
 * part leaves the routes aside and asks SQLite for the plan of the page statement, since an index
 * that is no longer used changes the speed and not the answer.
 */
#include "routes/files/file_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ipc_bridge/relayed_state.h"
#include "routes/database_routes.h"
#include "routes/files.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::FileRow;

class FileListing : public test_support::RoutesOnDatabase {
  protected:
    FileListing() : RoutesOnDatabase(routes::files::add_routes) {}

    // A wrong status is reported together with the address but does not stop the test.
    Json get_json(const std::string& url) const {
        const http::TestResponse answer = client().get(url);
        EXPECT_EQ(answer.status, 200) << url << " " << answer.body;
        return answer.json();
    }

    // The ids of a listing answer, in answer order.
    std::vector<std::int64_t> ids_of(const std::string& url) const {
        const Json answer = get_json(url);
        std::vector<std::int64_t> ids;
        for (const Json& file : answer["files"]) ids.push_back(file["id"]);
        return ids;
    }

    // For filter cases, where only the set of rows counts and not their order.
    std::vector<std::int64_t> sorted_ids_of(const std::string& url) const {
        std::vector<std::int64_t> ids = ids_of(url);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

// The filter fixture: folders whose names hold "_" and "%", a G-code file,
// a hidden file, ratings, tags, categories and print records.
class FilterTable : public FileListing {
  protected:
    // The rows get the ids 1 to 9 in this order, and one case below names 3 and 7 as plain
    // numbers. A new row belongs at the end, or those numbers point to other files.
    void SetUp() override {
        a_b = FileRow("/lib/a_b").named("ab.stl").insert();
        axb = FileRow("/lib/axb").named("axb.stl").insert();
        a_pct_b = FileRow("/lib/a%b").type("3mf").named("pct.3mf").insert();
        a_pct_bc = FileRow("/lib/a%bc").named("pctc.stl").insert();
        gcode = FileRow("/lib/g").type("gcode").named("plate.gcode").insert();
        hidden = FileRow("/lib/a_b").hidden().named("gone.stl").insert();
        rated = FileRow("/lib/a_b/sub").rating(4).favorite().unseen().named("rated.stl").insert();
        printed = FileRow("/lib/p").type("3mf").named("printed.3mf").insert();
        top = FileRow("/").named("top.obj").type("obj").insert();
        execute(
            "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, nozzle_diameter, "
            "filament_type, printer_model) VALUES (?, '2024-01-01', 1, 0.4, 'PLA', 'X1')",
            {printed});
        // A print record without the embedded mark: the file counts as printed but not as having
        // G-code.
        execute("INSERT INTO print_log (file_id, printed_at, nozzle_diameter) VALUES (?, 'x', 0.6)",
                {axb});
        execute("INSERT INTO tags (id, name, color) VALUES (7, 'rot', '#f00')");
        execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, 7), (?, 7)", {a_b, rated});
        execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, 1)", {rated});
    }

    // Ids of the rows, named after their folder, file name or role.
    std::int64_t a_b, axb, a_pct_b, a_pct_bc, gcode, hidden, rated, printed, top;
};

TEST_F(FilterTable, SelectsTheRowsOfEachQuery) {
    // The hidden file and the G-code file are missing: a listing without a file type or ids leaves
    // both out.
    const std::vector<std::int64_t> visible = {a_b, axb, a_pct_b, a_pct_bc, rated, printed, top};
    const struct {
        std::string query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"", visible},
        {"ids=3,%20abc,%207", {3, 7}},
        {"ids=" + std::to_string(gcode) + "," + std::to_string(hidden), {gcode}},
        {"ids=abc", {a_b, axb, a_pct_b, a_pct_bc, gcode, rated, printed, top}},
        {"filetype=%20GCode", {gcode}},
        {"filetype=stl,gcode", {a_b, axb, a_pct_bc, gcode, rated}},
        {"filetype=STL,%203MF%20,", {a_b, axb, a_pct_b, a_pct_bc, rated, printed}},
        {"rating=%204%20", {rated}},
        {"directory=/lib/a_b", {a_b, rated}},
        {"directory=/lib/a_b/", {a_b, rated}},
        {"directory=/lib/a%25b", {a_pct_b}},
        {"directory=/", visible},
        {"directory=/lib/a", {}},
        {"search=PCT", {a_pct_b, a_pct_bc}},
        {"favorite=1", {rated}},
        {"favorite=true", visible},
        {"new=1", {rated}},
        {"tag=7", {a_b, rated}},
        {"tag=7&category=1", {rated}},
        {"material=PLA", {printed}},
        {"material=pla", {}},
        {"folder=nowhere", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted_ids_of("/api/files?" + c.query), expected) << c.query;
        // Lists of ids are put to the full listing only.
        if (c.query.starts_with("ids=")) continue;
        EXPECT_EQ(sorted_ids_of("/api/files/page?" + c.query), expected) << c.query;
    }
}

TEST_F(FilterTable, PrintFiltersBelongToThePageOnly) {
    const struct {
        std::string query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"nozzle=4e-1", {printed}},    {"nozzle=0.6", {axb}},      {"printer=X1", {printed}},
        {"printed=1", {axb, printed}}, {"has_gcode=1", {printed}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted_ids_of("/api/files/page?" + c.query), expected) << c.query;
        // The full listing ignores these filters and counts all 7 files it would show without
        // them.
        EXPECT_EQ(get_json("/api/files?" + c.query)["total"], 7) << c.query;
    }
}

TEST_F(FilterTable, RefusesBadNumbersWithTheirLabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/files?rating=4.5", "rating"},
        {"/api/files?tag=x&category=y", "tag"},
        {"/api/files/page?nozzle=0,4", "nozzle"},
        {"/api/files/page?category=%20&nozzle=0,4", "category"},
        {"/api/files/position?file_id=1&rating=x", "rating"},
    };
    for (const auto& [url, label] : cases) {
        const http::TestResponse answer = client().get(url);
        EXPECT_EQ(answer.status, 400) << url;
        EXPECT_EQ(answer.json(),
                  Json({{"detail", std::string("Ungültiger Filterwert für ") + label}}))
            << url;
    }
    // Paging numbers are refused with another status than filters, 422 in place of 400.
    EXPECT_EQ(client().get("/api/files?limit=x").status, 422);
    EXPECT_EQ(client().get("/api/files/page?offset=1.5").status, 422);
}

TEST_F(FileListing, AnswersTheFullRecord) {
    const std::int64_t id =
        FileRow("/lib").named("Boot.3mf").type("3mf").thumbnail("boot_ab.png").size(1234).insert();
    // Fills the row with NULLs and odd values to pin down each replacement in the answer. Texts
    // such as notes become empty and tmf_objects becomes an empty list in text form. An object
    // count of 0 is answered as 1, and a NULL parsed mark as true. The NULL vertex count, rating
    // and bbox_y stay null.
    execute(
        "UPDATE stl_files SET library_folder=NULL, is_binary=NULL, file_hash=NULL, "
        "triangle_count=12, vertex_count=NULL, object_count=0, bbox_x=1.5, bbox_y=NULL, bbox_z=3, "
        "file_modified_at='2024-05-01T10:00:00', notes=NULL, tmf_title=NULL, tmf_author='Ann', "
        "tmf_objects=NULL, tmf_profiles='[\"p\"]', seen=NULL, geometry_parsed=NULL, "
        "mesh_errors=NULL, rating=NULL WHERE id=?",
        {id});
    execute("INSERT INTO tags (id, name, color) VALUES (3, 'blau', '#00f')");
    execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, 3)", {id});
    execute("INSERT INTO categories (id, name, icon) VALUES (40, 'Probe', 'x')");
    execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, 40)", {id});
    execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'a'), (?, 'b')", {id, id});

    const http::TestResponse answer = client().get("/api/files");
    // Compared as one text, so the order of the keys and the form of the numbers count as well:
    // bbox_z was written as 3 and is answered as 3.0.
    EXPECT_EQ(answer.body,
              R"({"total":1,"offset":0,"limit":5000,"files":[{"id":)" + std::to_string(id) +
                  R"(,"filepath":"/lib/Boot.3mf","filename":"Boot.3mf","directory":"/lib",)"
                  R"("library_folder":null,"filesize":1234,"is_binary":false,"file_type":"3mf",)"
                  R"("file_hash":"","triangle_count":12,"vertex_count":null,"object_count":1,)"
                  R"("bbox":[1.5,null,3.0],"thumbnail":"/api/thumbnails/boot_ab.png",)"
                  R"("modified":"2024-05-01T10:00:00","favorite":false,"rating":null,"notes":"",)"
                  R"("tags":[{"id":3,"name":"blau","color":"#00f"}],)"
                  R"("categories":[{"id":40,"name":"Probe","icon":"x"}],"print_count":2,)"
                  R"("tmf_title":"","tmf_author":"Ann","tmf_objects":"[]",)"
                  R"("tmf_profiles":"[\"p\"]","seen":false,"geometry_parsed":true,)"
                  R"("mesh_errors":""}]})");
}

TEST_F(FileListing, AnswersCardsAndTheGcodeView) {
    const std::int64_t plain = FileRow("/lib").named("a.stl").insert();
    const std::int64_t sliced = FileRow("/lib").named("b.3mf").type("3mf").thumbnail("").insert();
    // The same kind of gaps as in the full record, with two different results: on a card a NULL
    // seen mark reads as true and a NULL rating as 0, while the full listing answers false and
    // null.
    execute(
        "UPDATE stl_files SET seen=NULL, object_count=0, rating=NULL, file_hash=NULL, "
        "file_type='', mesh_errors=NULL WHERE id=?",
        {plain});
    execute(
        "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, printer_model, "
        "nozzle_diameter, filament_type) VALUES (?, 'old', 1, 'Old', 0.6, 'ABS')",
        {sliced});
    // The record the G-code view must take. It is the later of the two embedded ones, although the
    // text old would sort after 2024-02-02, so the choice cannot rest on the greatest date text.
    execute(
        "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, printer_model, "
        "nozzle_diameter, filament_type, filament_color, estimated_time_min, filament_weight_g, "
        "total_layers, layer_height_gcode) VALUES (?, '2024-02-02', 1, 'X1', 0.4, 'PLA', NULL, "
        "95, 12.5, 240, 0.2)",
        {sliced});
    // A record added later without the embedded mark. It raises the print count to 3 but must not
    // supply the G-code figures.
    execute("INSERT INTO print_log (file_id, printed_at, embedded_in_3mf) VALUES (?, 'hand', 0)",
            {sliced});

    const std::string card_a =
        R"({"id":)" + std::to_string(plain) +
        R"(,"filepath":"/lib/a.stl","filename":"a.stl","directory":"/lib","library_folder":"",)"
        R"("filesize":0,"file_hash":"","file_type":"stl","triangle_count":0,"object_count":1,)"
        R"("thumbnail":null,"modified":null,"favorite":false,"rating":0,"seen":true,)"
        R"("geometry_parsed":true,"mesh_errors":"","print_count":0})";
    // Left without its closing brace, so that one expectation can close it at once and the other
    // can first add the gcode object.
    const std::string card_b_head =
        R"({"id":)" + std::to_string(sliced) +
        R"(,"filepath":"/lib/b.3mf","filename":"b.3mf","directory":"/lib","library_folder":"",)"
        R"("filesize":0,"file_hash":"","file_type":"3mf","triangle_count":0,"object_count":1,)"
        R"("thumbnail":null,"modified":null,"favorite":false,"rating":0,"seen":true,)"
        R"("geometry_parsed":true,"mesh_errors":"","print_count":3)";
    EXPECT_EQ(
        client().get("/api/files/page").body,
        R"({"total":2,"offset":0,"limit":200,"files":[)" + card_a + "," + card_b_head + "}]}");
    // The gcode object appears only when has_gcode is asked for, and its NULL filament colour is
    // answered as empty text. Without a count the total is null, not 0.
    EXPECT_EQ(client().get("/api/files/page?has_gcode=1&include_total=0").body,
              R"({"total":null,"offset":0,"limit":200,"files":[)" + card_b_head +
                  R"(,"gcode":{"printer":"X1","nozzle":0.4,"material":"PLA","color":"",)"
                  R"("time_min":95,"weight_g":12.5,"layers":240,"layer_h":0.2,)"
                  R"("printed_at":"2024-02-02"}}]})");
    // Only the exact text 0 turns counting off; an empty value, false and 00 still count.
    for (const char* counted : {"", "false", "00"}) {
        EXPECT_EQ(get_json(std::string("/api/files/page?include_total=") + counted)["total"], 2);
    }
}

TEST_F(FileListing, PagesPastTheEndAndWithoutLimit) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(FileRow("/lib").named("f" + std::to_string(i) + ".stl").insert());
    // A limit of 0 gives no rows, a negative limit means no limit, and a negative offset starts at
    // the first row. With five files, limit=-1 and offset=3 leave the last two. The total stays 5
    // in every case, since paging does not touch it.
    const struct {
        std::string query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"offset=5", {}},
        {"limit=0", {}},
        {"limit=2&offset=1", {ids[1], ids[2]}},
        {"limit=-1&offset=3", {ids[3], ids[4]}},
        {"limit=2&offset=-4", {ids[0], ids[1]}},
        {"sort=name&order=desc&limit=2", {ids[4], ids[3]}},
    };
    for (const char* route : {"/api/files?", "/api/files/page?"}) {
        for (const auto& c : cases) {
            const Json answer = get_json(route + c.query);
            EXPECT_EQ(answer["total"], 5) << route << c.query;
            EXPECT_EQ(ids_of(route + c.query), c.ids) << route << c.query;
        }
    }
    // The answer repeats the numbers as they were sent, not as they were applied.
    const Json echoed = get_json("/api/files?limit=-1&offset=-4");
    EXPECT_EQ(echoed["offset"], -4);
    EXPECT_EQ(echoed["limit"], -1);
}

// Many page rows: every look-up binds its ids in chunks.
TEST_F(FileListing, ListsMoreRowsThanOneStatementBinds) {
    core::database::db_session([](core::database::Connection& conn) {
        // By default SQLite accepts at most 32766 bound values in one statement, so 33000 rows are
        // enough to go beyond it.
        for (int i = 0; i < 33000; ++i) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory) VALUES (?, ?, '/m')",
                {"/m/" + std::to_string(i), std::to_string(i)});
        }
        conn.commit();
    });
    // File 32999 lies past the first 32766 ids, so its print count is right only if the later
    // chunks are read and merged too.
    execute("INSERT INTO print_log (file_id, printed_at) VALUES (32999, 'x')");
    const Json answer = get_json("/api/files?limit=-1");
    ASSERT_EQ(answer["files"].size(), 33000u);
    const Json page = get_json("/api/files/page?limit=-1&sort=size");
    ASSERT_EQ(page["files"].size(), 33000u);
    // All rows have the same size, so the order falls back to the id, and index 32998 holds id
    // 32999.
    EXPECT_EQ(page["files"][32998]["print_count"], 1);
    std::string ids = "ids=", types = "filetype=obj";
    for (int i = 1; i <= 33000; ++i) ids += std::to_string(i) + ",";
    // Thousands of types that match nothing. STL is added as the very last entry, so a list cut
    // off at the limit would find no file.
    for (int i = 0; i < 33000; ++i) types += ",x" + std::to_string(i);
    EXPECT_EQ(get_json("/api/files?limit=3&" + ids)["total"], 33000);
    EXPECT_EQ(get_json("/api/files?limit=3&" + types + ",STL")["total"], 33000);
}

TEST_F(FileListing, PositionEqualsTheIndexInTheListing) {
    // Ids 1..9; 5, 8 and 9 share the name x.stl; NULLs in every sort column but the name.
    const struct {
        const char* name;
        core::sqlite::Value size, triangles, date, rating;
    } rows[] = {
        {"b.stl", 10, 5, "2024-01-02", 3},
        {"a.stl", nullptr, 5, nullptr, nullptr},
        {"c.stl", 10, nullptr, "2024-01-01", 3},
        {"d.stl", 2, 9, nullptr, 5},
        {"x.stl", nullptr, 1, "2023-12-31", nullptr},
        {"e.stl", 7, nullptr, "2024-01-02", 1},
        {"f.stl", 7, 1, "2024-01-03", 0},
        {"x.stl", 10, 5, nullptr, 3},
        {"x.stl", nullptr, nullptr, "2024-01-02", 3},
    };
    for (const auto& r : rows) {
        const std::int64_t id = FileRow("/lib").named(r.name).insert();
        // Three rows share a name, so each gets a path made from its id before the next one is
        // inserted.
        execute(
            "UPDATE stl_files SET filepath=?, filesize=?, triangle_count=?, file_modified_at=?, "
            "rating=? WHERE id=?",
            {"/lib/" + std::to_string(id), r.size, r.triangles, r.date, r.rating, id});
    }
    // The position is worked out apart from the listing, so both must order NULLs and equal values
    // alike. Every sort column is tried in both directions, and other stands for a name the routes
    // do not know.
    for (const char* sort : {"name", "size", "triangles", "date", "rating", "other"}) {
        for (const char* order : {"asc", "desc"}) {
            const std::string query = std::string("sort=") + sort + "&order=" + order;
            const std::vector<std::int64_t> listing = ids_of("/api/files/page?" + query);
            ASSERT_EQ(listing.size(), 9u);
            for (std::size_t i = 0; i < listing.size(); ++i) {
                const Json answer = get_json(
                    "/api/files/position?file_id=" + std::to_string(listing[i]) + "&" + query);
                // The page listing serves as the yardstick: the file at index i must be answered
                // with position i.
                EXPECT_EQ(answer, Json({{"position", i}})) << query << " id " << listing[i];
            }
        }
    }
    const auto position = [&](const std::string& query) {
        return get_json("/api/files/position?" + query)["position"].get<int>();
    };
    // Equal names are ordered by id, and the id turns round with the direction: ascending gives 5,
    // 8, 9 and descending gives 9, 8, 5. File 8 therefore follows 5 in one and 9 in the other.
    EXPECT_EQ(position("file_id=8"), position("file_id=5") + 1);
    EXPECT_EQ(position("file_id=8&order=desc"), position("file_id=9&order=desc") + 1);
}

TEST_F(FileListing, PositionOfFilesOutsideTheListing) {
    const std::int64_t shown = FileRow("/lib").insert();
    const std::int64_t hidden = FileRow("/lib").hidden().insert();
    const std::int64_t gcode = FileRow("/lib").type("gcode").insert();
    // A missing id and 0 are both refused as missing, while a negative or unlisted id is a valid
    // question with the answer -1. The G-code file has a position only when its type is asked for.
    // A null answer means that the body is not compared.
    const struct {
        std::string query;
        int status;
        Json answer;
    } cases[] = {
        {"", 400, {{"detail", "file_id required"}}},
        {"file_id=0", 400, {{"detail", "file_id required"}}},
        {"file_id=-3", 200, {{"position", -1}}},
        {"file_id=" + std::to_string(hidden), 200, {{"position", -1}}},
        {"file_id=" + std::to_string(gcode), 200, {{"position", -1}}},
        {"file_id=" + std::to_string(gcode) + "&filetype=gcode", 200, {{"position", 0}}},
        {"file_id=" + std::to_string(shown) + "&favorite=1", 200, {{"position", -1}}},
        {"file_id=" + std::to_string(shown), 200, {{"position", 0}}},
        {"file_id=x", 422, nullptr},
        {"file_id=1&tag=x", 400, {{"detail", "Ungültiger Filterwert für tag"}}},
    };
    for (const auto& c : cases) {
        const http::TestResponse answer = client().get("/api/files/position?" + c.query);
        EXPECT_EQ(answer.status, c.status) << c.query;
        if (!c.answer.is_null()) {
            EXPECT_EQ(answer.json(), c.answer) << c.query;
        }
    }
}

}  // namespace

namespace {

// Every line of the query plan of a page statement, one text.
std::string page_plan(const routes::files::FileFilters& filters,
                      const routes::files::ListingOrder& order) {
    const routes::files::FileQueryParts parts = routes::files::_build_file_query_parts(filters);
    core::sqlite::Params params = parts.params;
    // The values of the page's limit and offset, bound after those of the filters because their
    // placeholders come last in the statement.
    params.insert(params.end(), {200, 1000});
    return core::database::db_session([&](core::database::Connection& conn) {
        std::string plan;
        // EXPLAIN QUERY PLAN only describes how the statement would run, one step in each row, and
        // does not run it.
        for (const auto& row : conn.execute(
                 "EXPLAIN QUERY PLAN " + routes::files::_page_sql(parts, "f.id, f.filename", order),
                 params)) {
            plan += row["detail"].as_text() + "\n";
        }
        return plan;
    });
}

// The rows a scan of a library leaves, with the planner's statistics
// gathered at the scan's end, written on the scan's connection.
void fill_as_a_scan_does(core::database::Connection& scanner) {
    for (int i = 0; i < 2000; ++i) {
        // 7919 and 2000 share no factor, so each number below 2000 comes up exactly once, but out
        // of order: 0, 1919, 1838 and so on. An index by name therefore differs from the order of
        // insertion.
        const std::string name = "part_" + std::to_string(i * 7919 % 2000);
        // Every twentieth file is G-code, tested first, so file 140 is gcode although 7 divides it
        // too. That makes 100 gcode, 271 3mf and 1629 stl files.
        const char* type = i % 20 == 0 ? "gcode" : i % 7 == 0 ? "3mf" : "stl";
        scanner.execute(
            "INSERT INTO stl_files (filepath, filename, directory, file_type, hidden, "
            "filesize, thumbnail_path) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {"/lib/d" + std::to_string(i % 40) + "/" + name, name + "." + type,
             "/lib/d" + std::to_string(i % 40), type, i % 97 == 0, i * 31 % 5000,
             i % 50 == 0 ? core::sqlite::Value() : core::sqlite::Value("t.png")});
    }
    // The rows are committed before the statistics are gathered from them.
    scanner.commit();
    core::database::refresh_planner_statistics(scanner);
}

// A library as scans leave it: mostly visible model files, some G-code and
// hidden ones, with the planner's statistics gathered at the scan's end.
class PagePlans : public FileListing {
  protected:
    void SetUp() override {
        core::database::db_session(
            [](core::database::Connection& conn) { fill_as_a_scan_does(conn); });
    }
};

// The gallery's pages walk an index in page order: a page far down costs
// the index entries before it, not a sort of every visible row.
TEST_F(PagePlans, GalleryPagesByNameWalkTheListedFilesIndex) {
    const struct {
        const char* name;
        routes::files::FileFilters filters;
    } cases[] = {
        {"no filter", {}},
        {"search text", {.search = "art_1"}},
        {"file type", {.filetype = "3mf"}},
    };
    for (const auto& c : cases) {
        const std::string plan = page_plan(c.filters, {});
        EXPECT_NE(plan.find("idx_files_listed_by_name"), std::string::npos) << c.name << "\n"
                                                                            << plan;
        // SQLite names a temporary B-tree in the plan when it has to sort rows itself, so its
        // absence shows that the index already delivers them in page order.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.name << "\n" << plan;
    }
    // Descending order must come from the index as well, read backwards, without a sort.
    const std::string descending = page_plan({}, {.sort = "name", .order = "desc"});
    EXPECT_EQ(descending.find("TEMP B-TREE"), std::string::npos) << descending;
}

// With DISTINCT, SQLite reads every row before the offset to compare it; a
// page whose rows are distinct files anyway skips them unread.
TEST_F(PagePlans, OnlyAPageWithJoinsAsksForDistinctRows) {
    const struct {
        const char* name;
        routes::files::FileFilters filters;
        bool distinct;
    } cases[] = {
        {"no filter", {}, false},
        {"search and type", {.search = "art", .filetype = "stl"}, false},
        {"tag", {.tag = "3"}, true},
        {"category", {.category = "1"}, true},
    };
    for (const auto& c : cases) {
        const std::string sql =
            routes::files::_page_sql(routes::files::_build_file_query_parts(c.filters), "f.id", {});
        EXPECT_EQ(sql.starts_with("SELECT DISTINCT "), c.distinct) << c.name << ": " << sql;
    }
}

// The API's session connections, opened while the library was empty, plan
// the gallery's pages by the statistics of the scan that filled it once the
// scan's end is reported over the channel: whether a connection was idle
// then or in the middle of a request.
TEST_F(FileListing, PagePlansFollowTheStatisticsOfAScanThatEndedElsewhere) {
    for (const bool in_a_request : {false, true}) {
        // Both rounds start from an empty library. The second one needs this most, since the first
        // leaves its rows and their statistics behind.
        execute("DELETE FROM stl_files");
        core::database::get_db().execute("ANALYZE");  // an empty table: no statistics
        core::database::reset_persistent_settings();
        const std::string stale = page_plan({}, {});
        // The check at the end proves something only if the plan really was the slow one before
        // the scan.
        ASSERT_NE(stale.find("TEMP B-TREE"), std::string::npos)
            << "no longer the plan of a connection without statistics:\n"
            << stale;
        // On a connection of its own, as the scanner's process writes.
        const auto scan_ends = [] {
            core::database::Connection scanner = core::database::get_db();
            fill_as_a_scan_does(scanner);
            core::ipc_bridge::handle_supervisor_event({{"evt", "scan_complete"}});
        };
        if (in_a_request) {
            core::database::db_session([&](core::database::Connection& conn) {
                // Puts the session's connection to use before the scan ends, so that the report
                // arrives in the middle of its work and the next session still has to plan anew.
                conn.execute("SELECT COUNT(*) FROM stl_files");
                scan_ends();
            });
        } else {
            scan_ends();
        }
        const std::string plan = page_plan({}, {});
        EXPECT_NE(plan.find("idx_files_listed_by_name"), std::string::npos)
            << "in a request: " << in_a_request << "\n"
            << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
    // The reported event leaves state behind in the process, which later tests must not find.
    core::ipc_bridge::reset_relayed_state();
}

// The health answer's thumbnail count reads the index of the few files
// without one, never the rows.
TEST_F(PagePlans, ThumbnailCountReadsTheIndexOfFilesWithoutOne) {
    // SQLite uses an index over part of a table only if the query's condition implies the index's
    // own. Taking the condition from the shared constant keeps the test on the text the program
    // uses.
    const std::string sql =
        std::string("SELECT COUNT(*) FROM stl_files WHERE ") + core::database::kWithoutThumbnail;
    const std::string plan = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute("EXPLAIN QUERY PLAN " + sql).at(0)["detail"].as_text();
    });
    EXPECT_NE(plan.find("idx_files_without_thumbnail"), std::string::npos) << plan;
}

}  // namespace
