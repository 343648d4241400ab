#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "http/test_client.h"
#include "routes/slicers.h"
#include "routes/slicers/home_search.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class DetectionRoutes : public testing::Test {
  protected:
    DetectionRoutes() : _path("PATH", (_folder.path() / "bin").string()) {
        fs::create_directories(_folder.path() / "home");
        routes::slicers::set_search_roots(
            routes::slicers::SearchRoots{_folder.path() / "home", {}, _folder.path() / "snap"});
        routes::slicers::_reset_slicer_detection();
        routes::slicers::add_routes(_router);
    }
    ~DetectionRoutes() override {
        routes::slicers::_reset_slicer_detection();
        routes::slicers::set_search_roots(std::nullopt);
    }

    test_support::TempFolder _folder;
    test_support::ScopedEnv _path;
    http::Router _router;
};

TEST_F(DetectionRoutes, DetectOnceThenServeTheCachedResult) {
    const http::TestClient client(_router);
    EXPECT_EQ(client.get("/api/slicers/detect-status").body,
              R"({"running":false,"finished":false,"slicers":[]})");
    const fs::path orca =
        test_support::write_script(_folder.path() / "bin" / "orca-slicer", "exit 0");
    const Json found = client.get("/api/slicers/detect").json();
    Json expected = Json::array();
    // Debian's package, where the machine has it, is found at its listed path.
    if (fs::exists("/usr/bin/prusa-slicer")) {
        expected.push_back(
            {{"name", "OrcaSlicer"}, {"icon", "\U0001F40B"}, {"path", orca}, {"args", "{file}"}});
        expected.push_back({{"name", "PrusaSlicer"},
                            {"icon", "\U0001F7E0"},
                            {"path", "/usr/bin/prusa-slicer"},
                            {"args", "{file}"}});
    } else {
        expected.push_back(
            {{"name", "OrcaSlicer"}, {"icon", "\U0001F40B"}, {"path", orca}, {"args", "{file}"}});
    }
    EXPECT_EQ(found, expected);

    fs::remove(orca);  // found once per process: the cache answers
    EXPECT_EQ(client.get("/api/slicers/detect").json(), expected);
    const Json status = client.get("/api/slicers/detect-status").json();
    EXPECT_EQ(status, (Json{{"running", false}, {"finished", true}, {"slicers", expected}}));
}

}  // namespace
