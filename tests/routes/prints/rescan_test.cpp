// Prints recorded through the routes (logged and given their G-code later,
// imported from the G-code inbox) or brought in with an archive copied from
// elsewhere, followed by rescans of the model's folder with the real scan:
// every print stays one row however often its G-code was uploaded, and the
// file list's print count and the archived prints agree with the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "core/config.h"
#include "routes/files.h"
#include "routes/gcode_watch.h"
#include "routes/prints/prints_fixture.h"
#include "scanner/log_capture.h"
#include "scanner/orchestrator/folder_scan.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"

namespace prints_test {
namespace {

using core::sqlite::Value;

http::Router files_and_inbox_router() {
    http::Router router;
    testing::internal::CaptureStderr();
    routes::files::add_routes(router);
    routes::gcode_watch::add_routes(router);
    testing::internal::GetCapturedStderr();
    return router;
}

class PrintsAcrossRescans : public PrintsRoutes {
  protected:
    void SetUp() override {
        PrintsRoutes::SetUp();
        fs::create_directories(models_);
        fs::create_directories(inbox_);
        // The inbox is a library folder of its own, so its G-code counts as
        // known to the import; only the models' folder is scanned.
        dir_.write_config(Json{{"library_folders", {models_.string(), inbox_.string()}}}.dump());
        core::config::reload_config();
        // No renderer: a 3MF archive without pictures is then read in full
        // on every scan, embedded print log included.
        scanner::renderer::reset_discovery(std::vector<fs::path>{no_renderers_.path()});
    }
    void TearDown() override { scanner::renderer::reset_discovery(); }

    void scan_models() {
        const scanner_test::LogCapture log;
        const auto outcome = scanner::orchestrator::scan_folder(
            models_.string(), core::config::DB_PATH().string(), core::config::THUMB_DIR().string());
        ASSERT_EQ(outcome, scanner::orchestrator::ScanOutcome::completed)
            << testing::PrintToString(log.lines());
    }

    // Makes the next scan read every model again, as after an edit.
    void touch_models() {
        for (const auto& entry : fs::directory_iterator(models_)) {
            fs::last_write_time(entry.path(),
                                fs::last_write_time(entry.path()) + std::chrono::seconds(5));
        }
    }

    std::int64_t file_id_of(const fs::path& path) {
        return core::database::db_session([&](core::database::Connection& conn) {
            return conn.execute("SELECT id FROM stl_files WHERE filepath = ?", {path.string()})
                .at(0)["id"]
                .as_int();
        });
    }

    // The real model, plain or carrying print records embedded elsewhere.
    fs::path place_model(const std::string& name, int carried_records) {
        const fs::path elsewhere = elsewhere_.path() / name;
        fs::copy_file(kRealData / "torus_and_nut.3mf", elsewhere);
        for (int i = 1; i <= carried_records; ++i) {
            Json record = {{"printed_at", "2025-11-0" + std::to_string(i) + "T08:00:00"},
                           {"status", "printed"}};
            testing::internal::CaptureStderr();
            const bool embedded = core::threemf_embed::embed_print_data(
                                      elsewhere, "G1 X" + std::to_string(i), std::nullopt, record)
                                      .ok;
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(embedded);
        }
        const fs::path model = models_ / name;
        fs::copy_file(elsewhere, model);
        return model;
    }

    // Logs a print and uploads its G-code; the print's id.
    std::int64_t log_and_upload(std::int64_t file_id) {
        const auto logged =
            client_.post("/api/files/" + std::to_string(file_id) + "/prints", R"({"notes": "x"})");
        EXPECT_EQ(logged.status, 200) << logged.body;
        const std::int64_t print_id = logged.json()["id"].get<std::int64_t>();
        upload_variant(print_id);
        return print_id;
    }

    // Uploads G-code for the print: the real file, each upload a variant of it.
    void upload_variant(std::int64_t print_id) {
        const std::string gcode = test_support::read_file(kRealData / "hex_nut_petg.gcode") +
                                  "; variant " + std::to_string(++upload_serial_) + "\n";
        const auto uploaded = upload(print_id, "nut.gcode", gcode);
        ASSERT_EQ(uploaded.status, 200) << uploaded.body;
        ASSERT_EQ(uploaded.json()["embedded"], true);
    }

    void import_from_inbox(std::int64_t file_id) {
        const fs::path gcode = inbox_ / ("nut" + std::to_string(++inbox_serial_) + ".gcode");
        fs::copy_file(kRealData / "hex_nut_petg.gcode", gcode);
        testing::internal::CaptureStderr();
        const auto imported = inbox_client_.post(
            "/api/gcode/import",
            Json{{"gcode_path", gcode.string()}, {"file_id", file_id}, {"delete_source", false}}
                .dump());
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(imported.status, 200) << imported.body;
    }

    std::set<std::int64_t> print_ids(std::int64_t file_id) {
        std::set<std::int64_t> ids;
        core::database::db_session([&](core::database::Connection& conn) {
            for (const auto& row :
                 conn.execute("SELECT id FROM print_log WHERE file_id = ?", {file_id})) {
                ids.insert(row["id"].as_int());
            }
        });
        return ids;
    }

    Json listed_file(std::int64_t file_id) {
        const auto answer = inbox_client_.get("/api/files?limit=100");
        EXPECT_EQ(answer.status, 200) << answer.body;
        const Json listing = answer.json();
        for (const Json& file : listing["files"]) {
            if (file["id"] == file_id) return file;
        }
        ADD_FAILURE() << "file " << file_id << " not listed";
        return Json::object();
    }

    std::size_t archived_prints_of(std::int64_t file_id) {
        const auto answer = client_.get("/api/prints/archived");
        EXPECT_EQ(answer.status, 200) << answer.body;
        const Json items = answer.json();
        return static_cast<std::size_t>(
            std::count_if(items.begin(), items.end(),
                          [&](const Json& item) { return item["file_id"] == file_id; }));
    }

    // The rows of the file, its listed print count and its archived prints
    // all come to `prints`.
    void expect_prints(std::int64_t file_id, std::size_t prints) {
        EXPECT_EQ(print_ids(file_id).size(), prints);
        EXPECT_EQ(listed_file(file_id)["print_count"], prints);
        EXPECT_EQ(archived_prints_of(file_id), prints);
    }

    test_support::TempFolder elsewhere_;
    test_support::TempFolder no_renderers_;
    const fs::path models_ = dir_.root() / "models";
    const fs::path inbox_ = dir_.root() / "inbox";
    int inbox_serial_ = 0;
    int upload_serial_ = 0;
    http::Router inbox_router_ = files_and_inbox_router();
    http::TestClient inbox_client_{inbox_router_};
};

TEST_F(PrintsAcrossRescans, EveryPrintStaysOneRow) {
    const struct {
        const char* name;
        int carried_records;  // embedded before the archive came into the library
        int logged_and_uploaded;
        int imported;
        int uploaded_again;  // further G-code uploads for the first print logged
        std::size_t prints;
    } cases[] = {
        {"two logged, G-code uploaded later", 0, 2, 0, 0, 2},
        {"four logged, G-code uploaded later", 0, 4, 0, 0, 4},
        {"two imported from the G-code inbox", 0, 0, 2, 0, 2},
        {"copied in with three prints", 3, 0, 0, 0, 3},
        {"copied in with two prints, one more logged and uploaded", 2, 1, 0, 0, 3},
        {"one logged, G-code uploaded twice", 0, 1, 0, 1, 1},
        {"one logged, G-code uploaded three times", 0, 1, 0, 2, 1},
        {"one logged, G-code uploaded four times", 0, 1, 0, 3, 1},
        {"two logged, the first given its G-code again", 0, 2, 0, 1, 2},
        {"one logged, an inbox import, the print's G-code again", 0, 1, 1, 2, 2},
        {"copied in with two prints, one logged and uploaded three times", 2, 1, 0, 2, 3},
    };
    std::vector<std::int64_t> ids(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        place_model("model" + std::to_string(i) + ".3mf", cases[i].carried_records);
    }
    scan_models();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ids[i] = file_id_of(models_ / ("model" + std::to_string(i) + ".3mf"));
        EXPECT_EQ(print_ids(ids[i]).size(), static_cast<std::size_t>(cases[i].carried_records))
            << "recovered from the archive";
        std::vector<std::int64_t> logged;
        for (int n = 0; n < cases[i].logged_and_uploaded; ++n) {
            logged.push_back(log_and_upload(ids[i]));
        }
        for (int n = 0; n < cases[i].imported; ++n) import_from_inbox(ids[i]);
        for (int n = 0; n < cases[i].uploaded_again; ++n) upload_variant(logged.front());
    }

    touch_models();
    scan_models();
    std::vector<std::set<std::int64_t>> after_first;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_prints(ids[i], cases[i].prints);
        after_first.push_back(print_ids(ids[i]));
    }

    touch_models();
    scan_models();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string("again: ") + cases[i].name);
        EXPECT_EQ(print_ids(ids[i]), after_first[i]);
        expect_prints(ids[i], cases[i].prints);
    }
}

}  // namespace
}  // namespace prints_test
