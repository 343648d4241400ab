// The API application as a whole, in memory: its route groups in order,
// the folders it serves, the access rules and the first-client recorder.
#include "server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "http/application.h"
#include "http/test_client.h"
#include "support/data_dir.h"

namespace {

// Compares the names of the route groups with a fixed list, so that adding, removing or moving one
// fails, and then builds the application over a temporary data directory and requests a thumbnail
// that exists and one that does not.
TEST(ServerTest, IncludesTheSixteenRouteGroupsInTheirOrder) {
    std::vector<std::string> names;
    for (const server::RouteGroup& group : server::route_groups()) {
        names.emplace_back(group.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "health_router", "browse_router", "library_router", "scanner_router",
                  "files_router", "duplicates_router", "trash_router", "tags_router",
                  "metadata_router", "folders_router", "prints_router", "slicers_router",
                  "settings_router", "auto_tag_router", "icons_router", "gcode_watch_router"}));
}

TEST(ServerTest, BuildsTheApplicationOverTheDataDirectory) {
    test_support::TempDataDir dir;
    const auto app = server::create_app();
    EXPECT_EQ(app->title(), "Brimlow");
    EXPECT_EQ(app->version(), "6.4.0");
    // Written after the application was built, so the answer shows that the folder is looked up at
    // the request and not listed beforehand. A name without a file gets a JSON error body.
    test_support::write_file(core::config::THUMB_DIR() / "a_1.png", "PNG");
    const http::TestClient client(*app);
    EXPECT_EQ(client.get("/thumbnails/a_1.png").body, "PNG");
    EXPECT_EQ(client.get("/thumbnails/missing.png").body, R"({"detail":"Not Found"})");
}

}  // namespace
