// G-code watch route tests: a temporary data directory with a real database,
// the module's routes on an in-memory client, a bridge at its starting state,
// a home folder of the test's own (the default G-code folders) and helpers
// for library rows and detected G-code files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/ipc_bridge.h"
#include "routes/database_routes.h"
#include "routes/gcode_watch.h"
#include "routes/gcode_watch/source_trash.h"
#include "support/scoped_env.h"

namespace gcode_watch_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class GcodeWatchRoutes : public test_support::RoutesOnDatabase {
  protected:
    GcodeWatchRoutes()
        : RoutesOnDatabase(routes::gcode_watch::add_routes),
          _home("HOME", (_dir.root() / "home").string()),
          _xdg("XDG_CONFIG_HOME", std::nullopt) {
        fs::create_directories(_dir.root() / "home");
        core::ipc_bridge::reset_bridge_state();
        routes::gcode_watch::set_trash_consolidated_file(nullptr);
    }
    ~GcodeWatchRoutes() override {
        core::ipc_bridge::reset_bridge_state();
        routes::gcode_watch::set_trash_consolidated_file(nullptr);
    }

    // A row for the file at path; its filename and directory from the path.
    static std::int64_t add_file(const fs::path& path, const std::string& file_type,
                                 const core::sqlite::Value& modified = {}, int hidden = 0) {
        return core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, file_type, "
                "file_modified_at, hidden, filesize, thumbnail_path) VALUES (?, ?, ?, ?, ?, ?, 7, "
                "?)",
                {path.string(), path.filename().string(), path.parent_path().string(), file_type,
                 modified, hidden, path.stem().string() + "_t.png"});
            const auto id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

    // What the watcher reports, matched and queued by the bridge.
    static void detect(const std::string& gcode_path) {
        core::ipc_bridge::_handle_gcode_detected(
            Json{{"evt", "gcode_detected"}, {"path", gcode_path}});
    }

    http::TestResponse post_quietly(const std::string& target, const std::string& body) {
        testing::internal::CaptureStderr();
        auto answer = client().post(target, body);
        _stderr = testing::internal::GetCapturedStderr();
        return answer;
    }

    test_support::ScopedEnv _home;
    test_support::ScopedEnv _xdg;
    std::string _stderr;
};

}  // namespace gcode_watch_test
