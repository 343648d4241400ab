// The answers of the routes that the side bar, the welcome screens, the
// dashboard and the tag and category lists ask on every visit, on one
// library with varied rows, held against the answers recorded in
// tests/data/screen_answers: ties in every ordering and count, groups whose
// rows disagree in the columns that a group shows, hidden rows, links and
// prints of files that are gone, odd letter cases, hashes and empty texts.
// Their statements and indexes change for speed, their answers never: each
// is asked with the planner's statistics missing and gathered.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/database.h"
#include "core/startup.h"
#include "routes/database_routes.h"
#include "routes/folders.h"
#include "routes/health.h"
#include "routes/tags.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::FileRow;

constexpr const char* kImportedMark = "<Importiert>";

void add_routes(http::Router& router) {
    routes::folders::add_routes(router);
    routes::health::add_routes(router);
    routes::tags::add_routes(router);
}

// Runs statements with the foreign keys off, for links and prints of
// files that are gone.
void execute_unchecked(const std::string& sql) {
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("PRAGMA foreign_keys = OFF");
        conn.execute(sql);
        conn.commit();
    });
}

// Picks by i modulo the number of choices: of 13 types, i = 14 takes index 1, "STL". i must not be
// negative, nor the list empty.
std::string text_of(int i, std::initializer_list<const char*> choices) {
    return *(choices.begin() + i % static_cast<int>(choices.size()));
}

// 140 file rows in two library folders, with the columns of every screen.
void add_files(const std::string& imported) {
    // The columns have different moduli, so rows that agree in one column differ in others.
    // Everything follows from i, so each run writes the same rows; a changed modulus or an extra
    // row no longer fits the recorded answers.
    for (int i = 0; i < 140; ++i) {
        const std::string library = i % 3 == 0 ? "/lib/b" : "/lib/a";
        std::string directory = library + "/d" + std::to_string(i % 7);
        if (i % 11 == 0) directory += "/tief";
        // The later conditions win: row 0 loses its "/tief" to the bare library folder, and rows
        // 4, 27, 50, 73, 96 and 119 move to the imported folder, the even ones directly and the
        // odd ones into "/neu".
        if (i % 13 == 0) directory = library;
        if (i % 23 == 4) directory = imported + (i % 2 == 0 ? "" : "/neu");
        FileRow row(directory);
        // Some rows of one directory name another library folder.
        row.library(i % 17 == 5 ? "/lib/a/d5" : library);
        const std::string type = text_of(i, {"stl", "STL", "3mf", "obj", "step", "stp", "STEP",
                                             "f3d", "F3D", "gcode", "3MF", "stl", "Obj"});
        row.type(type).named("teil" + std::to_string(i) + "." + type);
        if (i % 19 == 0) row.hidden();
        if (i % 4 == 0) row.unseen();
        if (i % 5 == 0) row.favorite();
        row.rating(i % 6).size(1000 + (i % 9) * 10);
        if (i % 3 == 1) row.thumbnail(i % 2 == 0 ? "t" + std::to_string(i) + ".png" : "sub/t.png");
        const std::int64_t id = row.insert();
        // For i = 45 the hash is h0, shared with rows 0, 90 and 135, the file was created at
        // 2026-02-10 10:00:00 and indexed at 2026-01-11 14:00:00, and it was not viewed. An i
        // ending in 8 has an empty or "corrupt" hash, one ending in 9 has NULL.
        execute(
            "UPDATE stl_files SET file_hash = ?, file_created_at = ?, last_viewed_at = ?, "
            "indexed_at = ?, color_label = ? WHERE id = ?",
            {i % 10 == 9
                 ? core::sqlite::Value()
                 : core::sqlite::Value(i % 10 == 8 ? std::string(i % 20 == 8 ? "" : "corrupt")
                                                   : "h" + std::to_string(i % 45)),
             i % 10 == 3 ? core::sqlite::Value()
                         : core::sqlite::Value("2026-0" + std::to_string(1 + i % 4) + "-1" +
                                               std::to_string(i % 3) + " 10:00:00"),
             i % 7 == 2 ? core::sqlite::Value("2026-05-0" + std::to_string(1 + i % 3))
                        : core::sqlite::Value(),
             i % 29 == 0 ? core::sqlite::Value()
                         : core::sqlite::Value("2026-0" + std::to_string(1 + i % 3) + "-1" +
                                               std::to_string(i % 2) + " 1" +
                                               std::to_string(4 - i % 5) + ":00:00"),
             text_of(i, {"rot", "", "blau", "rot", "", "gelb", ""}), id});
    }
    execute("UPDATE stl_files SET rating = NULL WHERE id % 31 = 0");
    execute("UPDATE stl_files SET filesize = NULL WHERE id % 37 = 0");
}

void add_labels() {
    // Tags 2 and 4 differ only in letter case, which tests how the list sorts them. Tag 5 stays
    // without files, as the links below use ids 1 to 4.
    execute(
        "INSERT INTO tags (id, name, color) VALUES (1, 'zebra', '#111'), (2, 'Alpha', ''), "
        "(3, 'mitte', '#333'), (4, 'alpha', '#444'), (5, 'leer', '#555')");
    execute("INSERT INTO file_tags SELECT id, 1 + id % 4 FROM stl_files WHERE id % 3 = 0");
    // Multiples of 3 have their tag already, so no file is linked twice: file 21 keeps tag 2, file
    // 7 gets tag 3.
    execute("INSERT INTO file_tags SELECT id, 3 FROM stl_files WHERE id % 7 = 0 AND id % 3 != 0");
    execute("INSERT INTO categories (name, icon, keywords) VALUES ('Zubeh\u00f6r', 'z', NULL)");
    // Counts up from the lowest id, so it needs categories there and at the next three ids. File
    // 18 goes to the lowest id plus 2.
    execute(
        "INSERT INTO file_categories SELECT id, (SELECT MIN(id) FROM categories) + id % 4 "
        "FROM stl_files WHERE id % 4 = 1 OR id % 9 = 0");
    // Gives a file whose id is also divisible by 9, such as 72, a second category.
    execute(
        "INSERT INTO file_categories SELECT id, (SELECT MAX(id) FROM categories) "
        "FROM stl_files WHERE id % 10 = 2");
    // These ids lie far above those of the 140 rows, so a count over the links alone differs from
    // one joined with the files.
    execute_unchecked("INSERT INTO file_tags VALUES (9001, 1), (9002, 2)");
    execute_unchecked("INSERT INTO file_categories VALUES (9001, 1)");
}

void add_prints_and_folders() {
    // 7 and 60 share no factor, so no two prints name the same file from 1 to 60: value 1 gives
    // file 8, value 9 gives file 4. The four multiples of 11 name the missing file 9003. Dates
    // repeat every six values: 1, 7 and 13 all give 2026-02-02 12:00:00, so the prints have ties
    // in time.
    execute_unchecked(R"(
        WITH RECURSIVE numbers(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM numbers
            WHERE value < 45)
        INSERT INTO print_log (file_id, printed_at, status, material, filament_type,
            printer_model, nozzle_diameter, embedded_in_3mf, estimated_time_min)
        SELECT CASE WHEN value % 11 = 0 THEN 9003 ELSE 1 + (value * 7) % 60 END,
            '2026-0' || (1 + value % 6) || '-0' || (1 + value % 3) || ' 12:00:00',
            CASE value % 5 WHEN 0 THEN 'printed' WHEN 1 THEN 'failed' WHEN 2 THEN 'cancelled'
                WHEN 3 THEN 'Printed' ELSE NULL END,
            CASE value % 4 WHEN 0 THEN 'PLA' WHEN 1 THEN 'PETG' WHEN 2 THEN '' ELSE 'pla' END,
            CASE value % 3 WHEN 0 THEN 'PLA' WHEN 1 THEN '' ELSE 'ASA' END,
            CASE value % 4 WHEN 0 THEN 'X1' WHEN 1 THEN 'MK4' WHEN 2 THEN '' ELSE 'x1' END,
            CASE value % 4 WHEN 0 THEN 0.4 WHEN 1 THEN 0.6 WHEN 2 THEN 0 ELSE 0.4 END,
            value % 3 != 1, (value * 37) % 200
        FROM numbers)");
    // "/lib/a" and "/lib/leer" tie at position 1, "/lib/a/" differs from "/lib/a" only by its last
    // slash, and "/lib/leer" has no files.
    execute(
        "INSERT INTO library_folders (dirpath, name, added_at, position) VALUES "
        "('/lib/a', 'a', '2026-01-02', 1), ('/lib/b', 'b', '2026-01-01', 0), "
        "('/lib/leer', 'leer', '2026-01-03', 1), ('/lib/a/', 'a2', '2026-01-04', 2)");
}

// A file that cannot be opened gives an empty text. Parsing that throws, so a missing record fails
// the test.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The answer with the imported folder's path, which names the temporary
// data directory, written as kImportedMark.
std::string marked(std::string body, const std::string& imported) {
    // The search goes on from the start of the mark just written. It ends because the mark does
    // not contain the path; an empty path would match there for ever.
    for (std::size_t at = body.find(imported); at != std::string::npos;
         at = body.find(imported, at)) {
        body.replace(at, imported.size(), kImportedMark);
    }
    return body;
}

struct RecordedAnswer {
    const char* route;
    const char* file;  // in tests/data/screen_answers
};

constexpr RecordedAnswer kAnswers[] = {
    {"/api/sidebar-data", "sidebar_data.json"}, {"/api/stats/charts", "stats_charts.json"},
    {"/api/welcome-data", "welcome_data.json"}, {"/api/command-center", "command_center.json"},
    {"/api/folders/tree", "folders_tree.json"}, {"/api/tags", "tags.json"},
    {"/api/categories", "categories.json"},
};

// GoogleTest builds a new object for each test, so one test's changes do not reach the next. The
// files go in first, because tags and categories select theirs from stl_files.
class ScreenAnswers : public test_support::RoutesOnDatabase {
  protected:
    ScreenAnswers() : RoutesOnDatabase(add_routes) {
        add_files(imported_);
        add_labels();
        add_prints_and_folders();
    }

    void expect_recorded_answers(const std::string& state) {
        for (const RecordedAnswer& answer : kAnswers) {
            const http::TestResponse got = client().get(answer.route);
            // Leaves this function at once, so the routes after a failed one are not asked in this
            // round.
            ASSERT_EQ(got.status, 200) << answer.route;
            const Json expected = Json::parse(
                read_text(std::string(BRIMLOW_TEST_DATA) + "/screen_answers/" + answer.file));
            // Both sides are parsed and written again, so spacing does not count, but ordered_json
            // keeps the key order, so a changed order fails. The indent puts values on lines of
            // their own, which makes a difference easy to find.
            EXPECT_EQ(Json::parse(marked(got.body, imported_)).dump(1), expected.dump(1))
                << answer.route << ", " << state;
        }
    }

    const std::string imported_ = core::startup::imported_folder().string();
};

TEST_F(ScreenAnswers, AreTheRecordedOnesWithAndWithoutPlannerStatistics) {
    expect_recorded_answers("without statistics");
    core::database::db_session(
        [](core::database::Connection& conn) { core::database::refresh_planner_statistics(conn); });
    // SQLite loads the statistics together with the schema, so the second round needs renewed
    // connections to plan with them.
    core::database::renew_session_connections();
    expect_recorded_answers("with statistics");
}

// The date functions read the text "now" as the current time: such rows are
// written, and they count in the current week and day as the plain
// statements count them.
TEST_F(ScreenAnswers, RowsIndexedAtTheTextNowCountAsThePlainStatementsCountThem) {
    // SQLite accepts "now" in any letter case, so the three spellings mean the same moment to the
    // date functions but stay different texts when sorted.
    execute("UPDATE stl_files SET indexed_at = 'now' WHERE id % 9 = 0");
    execute("UPDATE stl_files SET indexed_at = 'NoW' WHERE id % 9 = 1");
    FileRow("/lib/a/d1").library("/lib/a").named("jetzt.stl").insert();
    execute("UPDATE stl_files SET indexed_at = 'NOW' WHERE filename = 'jetzt.stl'");

    const auto rows_of = [](const std::string& sql) {
        return core::database::db_session([&](core::database::Connection& conn) {
            Json rows = Json::array();
            for (const auto& row : conn.execute(sql)) rows.push_back(row.to_json());
            return rows;
        });
    };
    // NOT INDEXED makes SQLite leave the indexes of the table aside, so the expected rows do not
    // depend on them. The twelve latest weeks arrive newest first; inserting each at the front
    // turns them to oldest first.
    Json weeks = Json::array();
    for (const Json& row :
         rows_of("SELECT strftime('%Y-%W', indexed_at) AS label, COUNT(*) AS value FROM "
                 "stl_files NOT INDEXED WHERE indexed_at IS NOT NULL GROUP BY label "
                 "ORDER BY label DESC LIMIT 12")) {
        weeks.insert(weeks.begin(), row);
    }
    EXPECT_EQ(client().get("/api/stats/charts").json()["recent_trend"], weeks);

    // Rows of one folder with "now" and "NoW" fall on the same day and so into one batch. An entry
    // is a pair of time and text: 3 rows in "/lib/a/d1/tief" read "3 Dateien in /tief".
    Json batches = Json::array();
    for (const Json& row :
         rows_of("SELECT indexed_at as ts, directory, COUNT(*) as cnt FROM stl_files NOT INDEXED "
                 "WHERE indexed_at IS NOT NULL GROUP BY directory, date(indexed_at) "
                 "ORDER BY indexed_at DESC LIMIT 3")) {
        const std::string directory = row["directory"];
        batches.push_back({row["ts"], std::to_string(row["cnt"].get<int>()) + " Dateien in /" +
                                          directory.substr(directory.rfind('/') + 1)});
    }
    const http::TestResponse center = client().get("/api/command-center");
    ASSERT_EQ(center.status, 200) << center.body;
    const Json activity = center.json()["activity"];
    Json times = Json::array();
    for (const Json& entry : activity) {
        if (entry["type"] == "scan") times.push_back({entry["time"], entry["text"]});
    }
    EXPECT_EQ(times, batches);
    // Small letters sort after capitals and digits, so "now" leads in descending order. This also
    // proves that such rows took part in the comparison above.
    EXPECT_EQ(times.at(0).at(0), "now");
}

}  // namespace
