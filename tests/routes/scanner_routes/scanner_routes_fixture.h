// Scanner route tests: a temporary data directory with a real database, the
// module's routes on an in-memory client, a bridge at its starting state,
// and library folders written into the configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ipc_bridge.h"
#include "routes/database_routes.h"
#include "routes/scanner_routes.h"
#include "support/temp_folder.h"

namespace scanner_routes_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ScannerRoutes : public test_support::RoutesOnDatabase {
  protected:
    ScannerRoutes() : RoutesOnDatabase(routes::scanner_routes::add_routes) {
        core::ipc_bridge::reset_bridge_state();
    }
    ~ScannerRoutes() override { core::ipc_bridge::reset_bridge_state(); }

    // Makes the folders under the test's data directory and configures them.
    std::vector<std::string> configure_library(const std::vector<std::string>& names) {
        Json folders = Json::array();
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            const fs::path folder = _dir.root() / "library" / name;
            fs::create_directories(folder);
            paths.push_back(folder.string());
            folders.push_back(Json{{"path", folder.string()}, {"name", name}, {"enabled", true}});
        }
        write_config(Json{{"library_folders", folders}});
        return paths;
    }

    void write_config(const Json& cfg) {
        _dir.write_config(cfg.dump());
        core::config::reload_config();
    }

    http::TestResponse post_quietly(const std::string& target, const std::string& body) {
        testing::internal::CaptureStderr();
        auto answer = client().post(target, body);
        _stderr = testing::internal::GetCapturedStderr();
        return answer;
    }

    std::string _stderr;
};

}  // namespace scanner_routes_test
