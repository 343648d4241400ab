/*
 * Follows print records from the JSON inside a 3MF archive into rows of print_log, on three
 * levels. insert_embedded_print turns one record into a row, import_embedded_prints first passes
 * over records the file's rows already cover, and recover_embedded_print_logs reads the archives
 * of 3MF files without prints and fills them in. The tests add a file row first, because prints
 * hang on its id, then compare the stored rows and returned counts.
 */
#include "scanner/orchestrator/embedded_prints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/threemf_embed.h"
#include "scanner/orchestrator/scan_fixture.h"
#include "support/zip_fixture.h"

namespace {

using namespace scanner::orchestrator;
using core::sqlite::Value;
using scan_test::Json;
namespace fs = std::filesystem;

class EmbeddedPrintsTest : public scan_test::ScanTest {
  protected:
    // Adds a file row under the fixed folder /lib, whatever the path says, so the path need not
    // exist. Recovery is later asked for /lib and finds archives that really lie in the temporary
    // library.
    std::int64_t add_row(const std::string& path, const std::string& type = "3mf") {
        auto conn = db();
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, file_type) "
            "VALUES (?, ?, '/lib', '/lib', ?)",
            {Value(path), Value(fs::path(path).filename().string()), Value(type)});
        conn.commit();
        return conn.last_insert_rowid();
    }

    // Rows come back in the order they were inserted, which lets tests compare them by index. The
    // column order matters too, as one test compares the dumped text of a whole row.
    std::vector<Json> prints_of(std::int64_t id) {
        std::vector<Json> out;
        auto conn = db();
        for (const auto& row : conn.execute(
                 "SELECT status, printed_at, printer_model, nozzle_diameter, layer_height_gcode, "
                 "layer_height, support_enabled, nozzle_temp, notes, embedded_in_3mf, "
                 "gcode_version FROM print_log WHERE file_id = ? ORDER BY id",
                 {Value(static_cast<long long>(id))})) {
            out.push_back(row.to_json());
        }
        return out;
    }

    // A copy of the real 3MF file carrying these print records.
    fs::path archive_with(const std::string& name, const std::vector<Json>& records) {
        const fs::path path = library() / name;
        scan_test::copy_real("torus_and_nut.3mf", path);
        // The records are embedded one call at a time, so the archive ends up with all of them in
        // the order given.
        for (Json record : records) {
            Json meta = record;
            EXPECT_TRUE(
                core::threemf_embed::embed_print_data(path, std::nullopt, std::nullopt, meta).ok);
        }
        return path;
    }
};

TEST_F(EmbeddedPrintsTest, ARecordBecomesARowWithItsDefaults) {
    const std::int64_t id = add_row("/lib/a.3mf");
    auto conn = db();
    insert_embedded_print(conn, id,
                          {{"printed_at", "2024-03-01T10:00:00"},
                           {"printer_model", "P1S"},
                           {"layer_height", 0.2},
                           {"gcode_version", 4},
                           {"notes", nullptr}});
    insert_embedded_print(conn, id, Json::object());
    conn.commit();

    const auto rows = prints_of(id);
    ASSERT_EQ(rows.size(), 2u);
    // The record's layer_height lands in layer_height_gcode, while the column layer_height keeps
    // its default. gcode_version 4 is stored as 0, so a row made from a record claims no version.
    // Missing numbers become 0, but an explicit null in notes stays null.
    EXPECT_EQ(rows[0].dump(),
              R"({"status":"printed","printed_at":"2024-03-01T10:00:00","printer_model":"P1S",)"
              R"("nozzle_diameter":0.0,"layer_height_gcode":0.2,"layer_height":0.0,)"
              R"("support_enabled":0,"nozzle_temp":0,"notes":null,"embedded_in_3mf":1,)"
              R"("gcode_version":0})");
    EXPECT_EQ(rows[1]["printed_at"], "");
}

TEST_F(EmbeddedPrintsTest, SupportEnabledTakesTheTruthOfItsValue) {
    const std::int64_t id = add_row("/lib/a.3mf");
    // Truth goes by emptiness, not by meaning: the text "no" is not empty and counts as enabled,
    // while "" does not.
    const std::vector<std::pair<Json, int>> cases = {
        {true, 1},  {2, 1}, {"no", 1},    {Json::array({1}), 1},
        {false, 0}, {0, 0}, {nullptr, 0}, {"", 0},
    };
    auto conn = db();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index serves as printed_at, so each row has a time of its own, and the insertion
        // order ties it to its case below.
        insert_embedded_print(
            conn, id, {{"printed_at", std::to_string(i)}, {"support_enabled", cases[i].first}});
    }
    conn.commit();
    const auto rows = prints_of(id);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rows[i]["support_enabled"], cases[i].second) << cases[i].first.dump();
    }
}

TEST_F(EmbeddedPrintsTest, ImportPassesOverKnownPrintsAndSkipsBadRecords) {
    const std::int64_t id = add_row("/lib/a.3mf");
    auto conn = db();
    conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, '2024-01-01')",
                 {Value(static_cast<long long>(id))});
    // Two of seven are stored: the first empty object, with an empty printed_at, and the record of
    // 2024-01-03. Missing and null differ here: a record without printed_at is stored, one with
    // null is skipped. The array in notes costs that record alone, and the import goes on behind
    // it.
    const Json prints = Json::array({{{"printed_at", "2024-01-01"}},  // already there
                                     "not an object",
                                     {{"printed_at", "2024-01-02"}, {"notes", Json::array()}},
                                     {{"printed_at", nullptr}},
                                     Json::object(),  // stored with an empty printed_at
                                     Json::object(),  // then known
                                     {{"printed_at", "2024-01-03"}}});
    EXPECT_EQ(import_embedded_prints(conn, id, prints), 2);
    conn.commit();
    std::vector<std::string> dates;
    // Turning a JSON null into a string throws, so a stored null date would fail here and not pass
    // unnoticed.
    for (const Json& row : prints_of(id)) dates.push_back(row["printed_at"]);
    EXPECT_THAT(dates, testing::ElementsAre("2024-01-01", "", "2024-01-03"));
}

// A print logged by hand and given its G-code later keeps the time it was
// logged, while its embedded record carries the upload's time: the row's
// G-code version is what ties the two.
TEST_F(EmbeddedPrintsTest, ImportPassesOverARecordThatAnEmbeddedRowMirrors) {
    const char* const logged = "2026-03-01T12:00:00.589793";
    const char* const uploaded = "2026-03-01T12:05:00";
    const Json of_version_2 = {{"printed_at", uploaded}, {"gcode_version", 2}};
    struct Row {
        bool other_file;
        const char* printed_at;
        int embedded;
        // A database value and not an int, so that a case can also store NULL as the version.
        Value gcode_version;
    };
    const struct {
        const char* name;
        Row row;
        Json record;
        int inserted;
    } cases[] = {
        {"the embedded row of its version", {false, logged, 1, Value(2)}, of_version_2, 0},
        {"a row of its time", {false, uploaded, 0, Value(0)}, of_version_2, 0},
        {"only an embedded row of another version", {false, logged, 1, Value(1)}, of_version_2, 1},
        {"a row that only refers to its version", {false, logged, 0, Value(2)}, of_version_2, 1},
        {"that row of another file", {true, logged, 1, Value(2)}, of_version_2, 1},
        {"no version beside an embedded row of none",
         {false, logged, 1, Value()},
         {{"printed_at", uploaded}},
         1},
        {"version 0 beside an embedded row of version 0",
         {false, logged, 1, Value(0)},
         {{"printed_at", uploaded}, {"gcode_version", 0}},
         1},
        {"a version given as text",
         {false, logged, 1, Value(2)},
         {{"printed_at", uploaded}, {"gcode_version", "2"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name makes the path unique, so every case works on a fresh file and rows from
        // earlier cases cannot count as known.
        const std::int64_t id = add_row("/lib/" + std::string(c.name) + ".3mf");
        const std::int64_t other = add_row("/lib/other " + std::string(c.name) + ".3mf");
        auto conn = db();
        conn.execute(
            "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, gcode_version) "
            "VALUES (?, ?, ?, ?)",
            {Value(static_cast<long long>(c.row.other_file ? other : id)), Value(c.row.printed_at),
             Value(c.row.embedded), c.row.gcode_version});
        EXPECT_EQ(import_embedded_prints(conn, id, Json::array({c.record})), c.inserted);
        conn.commit();
        // The row prepared by the case belongs to the checked file unless the case puts it on the
        // other one, so it has to be added to the inserted ones.
        const std::size_t own_rows = c.row.other_file ? 0 : 1;
        EXPECT_EQ(prints_of(id).size(), own_rows + static_cast<std::size_t>(c.inserted));
    }
}

// Every upload of G-code for one print adds a version and a record to the
// archive, each stamped with the upload's time, while the print stays one
// row that mirrors its newest version.
TEST_F(EmbeddedPrintsTest, ImportKnowsEveryUploadOfAPrintAsThatPrint) {
    const char* const logged = "2026-03-01T12:00:00.589793";
    struct Row {
        const char* printed_at;
        int embedded;
        int gcode_version;
    };
    struct Record {
        const char* printed_at;
        int gcode_version;
    };
    // These cases fit one rule: a record is also known when an embedded row of the file has a
    // higher version and was logged no later than the record. Version 1 of 12:05 belongs to the
    // row logged at 12:00 that now has version 3. Records of 2025 are older than that row, so they
    // are prints of their own and are inserted.
    const struct {
        const char* name;
        std::vector<Row> rows;
        std::vector<Record> records;
        // Empty means that every record was recognised. The number of entries is also the count
        // the import has to return.
        std::vector<std::string> inserted;  // printed_at of the new rows
    } cases[] = {
        {"three uploads for one print",
         {{logged, 1, 3}},
         {{"2026-03-01T12:05:00", 1}, {"2026-03-01T12:06:00", 2}, {"2026-03-01T12:07:00", 3}},
         {}},
        {"an upload within the second the print was logged",
         {{logged, 1, 2}},
         {{"2026-03-01T12:00:00", 1}, {"2026-03-01T12:01:00", 2}},
         {}},
        {"the first of two prints given its G-code again",
         {{logged, 1, 3}, {"2026-03-01T12:01:00.5", 1, 2}},
         {{"2026-03-01T12:05:00", 1}, {"2026-03-01T12:06:00", 2}, {"2026-03-01T12:07:00", 3}},
         {}},
        {"an inbox import between two uploads",
         {{logged, 1, 3}, {"2026-03-01T12:06:00", 1, 2}},
         {{"2026-03-01T12:05:00", 1}, {"2026-03-01T12:06:00", 2}, {"2026-03-01T12:07:00", 3}},
         {}},
        {"inbox imports of an archive that has no rows",
         {},
         {{"2026-03-01T12:05:00", 1}, {"2026-03-01T12:06:00", 2}},
         {"2026-03-01T12:05:00", "2026-03-01T12:06:00"}},
        {"a print of an archive copied from elsewhere deleted, one here uploaded three times",
         {{"2025-11-01T08:00:00", 1, 0}, {logged, 1, 5}},
         {{"2025-11-01T08:00:00", 1},
          {"2025-11-02T08:00:00", 2},
          {"2026-03-01T12:05:00", 3},
          {"2026-03-01T12:06:00", 4},
          {"2026-03-01T12:07:00", 5}},
         {"2025-11-02T08:00:00"}},
        {"an archive copied over a print uploaded three times",
         {{logged, 1, 3}},
         {{"2025-11-01T08:00:00", 1}, {"2025-11-02T08:00:00", 2}},
         {"2025-11-01T08:00:00", "2025-11-02T08:00:00"}},
        {"versions of a print whose row is not embedded",
         {{logged, 0, 3}},
         {{"2026-03-01T12:05:00", 1}},
         {"2026-03-01T12:05:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = add_row("/lib/" + std::string(c.name) + ".3mf");
        auto conn = db();
        for (const Row& row : c.rows) {
            conn.execute(
                "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, gcode_version) "
                "VALUES (?, ?, ?, ?)",
                {Value(static_cast<long long>(id)), Value(row.printed_at), Value(row.embedded),
                 Value(row.gcode_version)});
        }
        Json prints = Json::array();
        for (const Record& record : c.records) {
            prints.push_back(
                {{"printed_at", record.printed_at}, {"gcode_version", record.gcode_version}});
        }
        EXPECT_EQ(import_embedded_prints(conn, id, prints), static_cast<int>(c.inserted.size()));
        conn.commit();
        std::vector<std::string> new_rows;
        const auto rows = prints_of(id);
        // Rows are ordered by id, so those the case put in come first and whatever follows was
        // added by the import.
        for (std::size_t i = c.rows.size(); i < rows.size(); ++i) {
            new_rows.push_back(rows[i]["printed_at"]);
        }
        EXPECT_EQ(new_rows, c.inserted);
    }
}

TEST_F(EmbeddedPrintsTest, RecoveryFillsEveryThreeMfRowThatHasNoPrintYet) {
    // Two of the three records share a printed_at. An import would pass over the second, but
    // recovery starts from a file without prints and stores what the archive holds.
    const std::int64_t recovered =
        add_row(archive_with("a.3mf", {{{"printed_at", "2024-01-01"}, {"layer_height", 0.16}},
                                       {{"printed_at", "2024-01-01"}, {"status", "failed"}},
                                       {{"printed_at", "2024-02-01"}, {"support_enabled", true}}})
                    .string());
    const std::int64_t with_user_print =
        add_row(archive_with("b.3mf", {{{"printed_at", "2024-01-05"}}}).string());
    // The archive carries a record, but the row's type is gcode, so recovery must not look into
    // it.
    const std::int64_t sliced =
        add_row(archive_with("c.gcode.3mf", {{{"printed_at", "2024-01-06"}}}).string(), "gcode");
    const fs::path broken = library() / "d.3mf";
    // A valid archive whose print log cannot be parsed. This and the file below that is no archive
    // must be passed over without ending the run for the others.
    zip_fixture::write_zip(broken, {{"quillmoor-app/print_log.json", "{not json"}});
    const std::int64_t broken_id = add_row(broken.string());
    scan_test::write_bytes(library() / "e.3mf", 50);
    const std::int64_t not_zip = add_row((library() / "e.3mf").string());
    const fs::path partly_bad = library() / "f.3mf";
    // The 7 is not a record and is skipped, while the object after it is still stored.
    zip_fixture::write_zip(partly_bad, {{"quillmoor-app/print_log.json",
                                         R"({"prints": [7, {"printed_at": "2024-03-01"}]})"}});
    const std::int64_t partly_bad_id = add_row(partly_bad.string());
    {
        auto conn = db();
        // One print logged by hand is enough to keep recovery away from the file, even though its
        // archive holds a record with another date.
        conn.execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'by hand')",
                     {Value(static_cast<long long>(with_user_print))});
        conn.commit();
    }

    auto conn = db();
    recover_embedded_print_logs(conn, "/lib", core::threemf_embed::read_print_data);

    const auto rows = prints_of(recovered);
    ASSERT_EQ(rows.size(), 3u) << "no duplicate test among a file's own records";
    EXPECT_EQ(rows[0]["layer_height_gcode"], 0.16);
    EXPECT_EQ(rows[1]["status"], "failed");
    EXPECT_EQ(rows[2]["support_enabled"], 1);
    EXPECT_EQ(rows[2]["gcode_version"], 0);
    EXPECT_EQ(prints_of(with_user_print).size(), 1u);
    EXPECT_TRUE(prints_of(sliced).empty());
    EXPECT_TRUE(prints_of(broken_id).empty());
    EXPECT_TRUE(prints_of(not_zip).empty());
    EXPECT_EQ(prints_of(partly_bad_id).size(), 1u);
    // The line counts files, not prints: a.3mf with three rows and f.3mf with one make 2. The
    // unreadable files leave no line of their own.
    EXPECT_THAT(
        log_lines(),
        testing::ElementsAre("  │ quillmoor-app Recovery: 2 Dateien mit Druckdaten nachgetragen"));

    clear_log();
    // The second run finds rows for the recovered files and leaves them out, which is what keeps
    // their records from being stored twice. The broken files are still without prints but give
    // nothing, and a run that fills in nothing logs nothing.
    recover_embedded_print_logs(conn, "/lib", core::threemf_embed::read_print_data);
    EXPECT_EQ(prints_of(recovered).size(), 3u);
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
