// A print log route test: a temporary data directory with a real database,
// the module's routes on a router with an in-memory client, and helpers for
// library rows, print rows and model archives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/database.h"
#include "core/threemf_embed.h"
#include "http/test_client.h"
#include "routes/prints.h"
#include "routes/prints/archive_print_log.h"
#include "support/data_dir.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace prints_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline const fs::path kRealData = fs::path(BRIMLOW_TEST_DATA) / "real";

// The temporary folder of every print route test in this process: the
// process's private folder (uploads) and the reprint folder are made in it
// once and outlive single tests.
inline const fs::path& shared_tmp() {
    static const test_support::TempFolder folder;
    return folder.path();
}

inline http::Router prints_router() {
    http::Router router;
    testing::internal::CaptureStderr();
    routes::prints::add_routes(router);
    testing::internal::GetCapturedStderr();
    return router;
}

class PrintsRoutes : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStderr();
        core::database::init_db();
        testing::internal::GetCapturedStderr();
    }

    std::int64_t add_file(const fs::path& path, const char* file_type = "3mf",
                          const core::sqlite::Value& thumbnail = {}) {
        return core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, file_type, thumbnail_path) "
                "VALUES (?, ?, ?, ?, ?)",
                {path.string(), path.filename().string(), path.parent_path().string(), file_type,
                 thumbnail});
            conn.commit();
            return conn.last_insert_rowid();
        });
    }

    std::int64_t add_print(std::int64_t file_id, const std::string& printed_at, int embedded = 0,
                           const core::sqlite::Value& gcode_version = 0,
                           const std::string& slicer = "") {
        return core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(
                "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, gcode_version, "
                "slicer, plate_thumbnail) VALUES (?, ?, ?, ?, ?, 'stored.png')",
                {file_id, printed_at, embedded, gcode_version, slicer});
            conn.commit();
            return conn.last_insert_rowid();
        });
    }

    core::sqlite::Row print_row(std::int64_t print_id) {
        return core::database::db_session([&](core::database::Connection& conn) {
            return conn.execute("SELECT * FROM print_log WHERE id = ?", {print_id}).at(0);
        });
    }

    // A copy of the real slicer archive in the test's folder.
    fs::path model_copy(const std::string& name = "torus_and_nut.3mf") {
        const fs::path path = dir_.root() / name;
        fs::copy_file(kRealData / "torus_and_nut.3mf", path);
        return path;
    }

    // Embeds records into the archive as the upload would (G-code and plate
    // named after the record's tag).
    void embed(const fs::path& archive, const std::string& tag, bool with_plate = true,
               bool with_version = true) {
        Json record = {{"printed_at", "2026-01-0" + tag + "T10:00:00"},
                       {"status", "printed"},
                       {"layer_height", 0.2},
                       {"notes", "record " + tag}};
        testing::internal::CaptureStderr();
        std::optional<std::string_view> plate;
        const std::string plate_bytes = "plate " + tag;
        if (with_plate) plate = plate_bytes;
        core::threemf_embed::embed_print_data(archive, "G-code " + tag, plate, record, "3.10.2");
        testing::internal::GetCapturedStderr();
        if (!with_version) drop_versions(archive);
    }

    // Takes "gcode_version" out of every record, as older writers left them.
    void drop_versions(const fs::path& archive) {
        auto data = *core::threemf_embed::read_print_data(archive);
        Json prints = data["prints"];
        for (auto& record : prints) record.erase("gcode_version");
        const core::threemf_embed::ArchiveLock lock(archive);
        ASSERT_TRUE(routes::prints::rewrite_print_log(archive, prints));
    }

    http::TestResponse upload(std::int64_t print_id, const std::string& filename,
                              const std::string& content) {
        return client_.request(
            http::TestRequest("POST", "/api/prints/" + std::to_string(print_id) + "/upload-gcode")
                .file("file", filename, content));
    }

    test_support::TempDataDir dir_;
    test_support::ScopedEnv tmpdir_{"TMPDIR", shared_tmp().c_str()};
    http::Router router_ = prints_router();
    http::TestClient client_{router_};
};

// A copy of the real model registered as a 3MF file, with one print logged
// by hand.
class ModelRoutes : public PrintsRoutes {
  protected:
    void SetUp() override {
        PrintsRoutes::SetUp();
        model_ = model_copy();
        file_id_ = add_file(model_);
        print_id_ = add_print(file_id_, "2026-03-01T12:00:00");
    }

    fs::path model_;
    std::int64_t file_id_ = 0;
    std::int64_t print_id_ = 0;
};

}  // namespace prints_test
