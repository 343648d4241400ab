// The health module's routes on a fresh database in a temporary data
// directory, with the debug setting switchable per test.
#pragma once

#include <string>

#include "core/config.h"
#include "routes/database_routes.h"
#include "routes/health.h"

namespace health_test {

class HealthRoutes : public test_support::RoutesOnDatabase {
  protected:
    HealthRoutes() : RoutesOnDatabase(routes::health::add_routes) {}

    void set_config(const std::string& text) {
        _dir.write_config(text);
        core::config::reload_config();
    }
    void enable_debug() { set_config(R"({"debug_enabled": true})"); }

    static void add_library_folder(const std::string& dirpath, int position = 0) {
        test_support::execute(
            "INSERT INTO library_folders (dirpath, name, added_at, position) "
            "VALUES (?, 'x', '2026-01-01', ?)",
            {dirpath, position});
    }
};

}  // namespace health_test
