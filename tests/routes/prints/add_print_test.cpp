/*
 * Exercises the route that logs a print for a stored file, from the HTTP request to the row in the
 * database. Tests add a file, post a JSON body and compare the answer with the row read back by
 * the returned id. They cover defaults, the conversion and refusal of values, and the choice of
 * G-code version from the 3MF archive. A print is still recorded when the archive is missing or
 * its print data cannot be read, but not when the file id is unknown.
 */
#include <gtest/gtest.h>

#include "routes/prints/prints_fixture.h"
#include "support/zip_fixture.h"

namespace prints_test {
namespace {

class AddPrint : public PrintsRoutes {
  protected:
    http::TestResponse record(std::int64_t file_id, const std::string& body) {
        return client_.post("/api/files/" + std::to_string(file_id) + "/prints", body);
    }
};

TEST_F(AddPrint, EmptyBodyRecordsTheDefaults) {
    const std::int64_t file_id = add_file(dir_.root() / "part.stl", "stl");
    // The body claims an embedded print, yet the row below must hold 0: the client cannot set this
    // flag here.
    const auto answer = record(file_id, R"({"embedded_in_3mf": 1})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json json = answer.json();
    // Comparing the raw text also fixes the order of the members and rules out extra ones.
    EXPECT_EQ(answer.body, R"({"id":)" + std::to_string(json["id"].get<int>()) + R"(,"file_id":)" +
                               std::to_string(file_id) + R"(,"gcode_version":0})");
    const auto row = print_row(json["id"]);
    EXPECT_EQ(row["status"].as_text(), "printed");
    EXPECT_EQ(row["metadata_json"].as_text(), "{}");
    EXPECT_EQ(row["printer"].as_text(), "");
    EXPECT_EQ(row["embedded_in_3mf"].as_int(), 0);
    EXPECT_EQ(row["gcode_version"].as_int(), 0);
    EXPECT_EQ(row["infill"].type(), core::sqlite::Value::Type::Integer);
    const std::string printed_at = row["printed_at"].as_text();
    // Date and time to the second take 19 characters; a point and six more digits make 26.
    EXPECT_TRUE(printed_at.size() == 19 || printed_at.size() == 26) << printed_at;
    EXPECT_EQ(printed_at[10], 'T');
}

TEST_F(AddPrint, ValuesAsSent) {
    const std::int64_t file_id = add_file(dir_.root() / "part.stl", "stl");
    const struct {
        const char* body;
        const char* column;
        core::sqlite::Value stored;
    } cases[] = {
        {R"({"printed_at": "2026-01-05"})", "printed_at", "2026-01-05"},
        {R"({"infill": 15})", "infill", 15},
        {R"({"infill": 15.0})", "infill", 15},
        {R"({"infill": 15.5})", "infill", 15.5},
        {R"({"nozzle_temp": 215})", "nozzle_temp", 215},
        {R"({"notes": " Notiz ", "metadata_json": "not parsed"})", "metadata_json", "not parsed"},
        {R"({"total_layers": 3.0})", "total_layers", 3},
    };
    for (const auto& c : cases) {
        const auto answer = record(file_id, c.body);
        ASSERT_EQ(answer.status, 200) << c.body << answer.body;
        EXPECT_EQ(print_row(answer.json()["id"])[c.column], c.stored) << c.body;
    }
    // An empty or null time counts as not given, so the row gets a time of its own.
    for (const char* body : {R"({"printed_at": ""})", R"({"printed_at": null})"}) {
        const auto row = print_row(record(file_id, body).json()["id"]);
        EXPECT_NE(row["printed_at"].as_text(), "") << body;
    }
    // A fraction is refused for total_layers although 3.0 passes above: what matters is whether
    // the value is whole, not how it is written.
    for (const char* body : {R"({"infill": "viel"})", R"({"total_layers": 1.5})", "[]", ""}) {
        EXPECT_EQ(record(file_id, body).status, 422) << body;
    }
}

// The version comes from the G-code in the archive, not from the mere presence of a print log: a
// log without G-code gives 0.
TEST_F(AddPrint, LinksTheNewestGcodeVersion) {
    const fs::path three = model_copy("three.3mf");
    // Each call adds one version, so the newest is 3.
    for (const char* tag : {"1", "2", "3"}) embed(three, tag);
    const fs::path legacy = dir_.root() / "legacy.3mf";
    // There is no numbered G-code member here; latest.gcode alone counts as version 1.
    zip_fixture::write_zip(legacy, {{"quillmoor-app/print_log.json", R"({"prints": []})"},
                                    {"quillmoor-app/latest.gcode", "G28"}});
    const fs::path log_only = dir_.root() / "log-only.3mf";
    zip_fixture::write_zip(log_only, {{"quillmoor-app/print_log.json", R"({"prints": []})"}});
    const struct {
        fs::path path;
        int version;
    } cases[] = {{three, 3}, {legacy, 1}, {log_only, 0}, {dir_.root() / "gone.3mf", 0}};
    for (const auto& c : cases) {
        const std::int64_t file_id = add_file(c.path);
        const Json answer = record(file_id, "{}").json();
        EXPECT_EQ(answer["gcode_version"], c.version) << c.path;
        // Answer and row must name the same version, since the page and later lookups each rely on
        // one of them.
        EXPECT_EQ(print_row(answer["id"])["gcode_version"].as_int(), c.version) << c.path;
        // Linking to a version does not make the print an embedded one.
        EXPECT_EQ(print_row(answer["id"])["embedded_in_3mf"].as_int(), 0);
    }
}

// A file that is gone, or never was, is the client's mistake: 404, no row,
// no warning.
TEST_F(AddPrint, UnknownFile) {
    // This id was valid once, unlike 999, so both ways of being unknown are covered.
    const std::int64_t gone = add_file(dir_.root() / "gone.stl", "stl");
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("DELETE FROM stl_files WHERE id = ?", {gone});
        conn.commit();
    });
    for (const std::int64_t file_id : {std::int64_t{999}, gone}) {
        // GoogleTest allows one stderr capture at a time, so each pass must end its own before the
        // next begins.
        testing::internal::CaptureStderr();
        const auto answer = record(file_id, "{}");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.status, 404) << file_id;
        EXPECT_EQ(answer.body, R"({"detail":"Datei nicht gefunden"})");
        EXPECT_EQ(err, "") << file_id;
    }
    // Counted over the whole table after both requests, so a row left under either id would show.
    const auto count = core::database::db_session([](core::database::Connection& conn) {
        return conn.execute("SELECT COUNT(*) FROM print_log")[0][0].as_int();
    });
    EXPECT_EQ(count, 0);
}

TEST_F(AddPrint, UnreadablePrintDataAnswersTheVersionTheRowHolds) {
    const fs::path broken = dir_.root() / "broken.3mf";
    // The log is valid JSON but a list instead of an object. The G-code member beside it would
    // count as version 1 if the log could be read.
    zip_fixture::write_zip(broken, {{"quillmoor-app/print_log.json", "[1, 2]"},
                                    {"quillmoor-app/gcode/v1.gcode", "G28"}});
    const std::int64_t file_id = add_file(broken);
    testing::internal::CaptureStderr();
    const auto answer = record(file_id, "{}");
    const std::string err = testing::internal::GetCapturedStderr();
    // The failed lookup costs the print its version, not its record.
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()["gcode_version"], 0);
    EXPECT_EQ(print_row(answer.json()["id"])["gcode_version"].as_int(), 0);
    // Just the start of the warning is fixed; the cause after the colon may vary.
    EXPECT_TRUE(err.starts_with("  ⚠ GCode-Version aus 3MF lesen fehlgeschlagen: ")) << err;
}

}  // namespace
}  // namespace prints_test
