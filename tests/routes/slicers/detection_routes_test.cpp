/*
 * Checks that slicers are looked for when the detect endpoint is asked, and that the result is
 * then kept for later requests. The fixture confines the search to a temporary folder through PATH
 * and the search roots. The kept result outlives a router, so it is cleared before and after each
 * test.
 */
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
        // Every place the detection looks is the test's own: nothing this
        // machine has installed is found.
        routes::slicers::set_search_roots(routes::slicers::SearchRoots{
            _folder.path() / "home", {}, _folder.path() / "snap", _folder.path() / "root"});
        routes::slicers::_reset_slicer_detection();
        routes::slicers::add_routes(_router);
    }
    ~DetectionRoutes() override {
        // This body runs before the members are destroyed, so the roots stop pointing into the
        // folder while it still exists.
        routes::slicers::_reset_slicer_detection();
        routes::slicers::set_search_roots(std::nullopt);
    }

    test_support::TempFolder _folder;
    test_support::ScopedEnv _path;
    http::Router _router;
};

TEST_F(DetectionRoutes, DetectOnceThenServeTheCachedResult) {
    const http::TestClient client(_router);
    // Asking for the status must not start a detection: both flags stay false.
    EXPECT_EQ(client.get("/api/slicers/detect-status").body,
              R"({"running":false,"finished":false,"slicers":[]})");
    const fs::path orca =
        test_support::write_script(_folder.path() / "bin" / "orca-slicer", "exit 0");
    // A listed install location, read below the install root.
    const fs::path prusa = test_support::write_script(
        _folder.path() / "root" / "usr" / "bin" / "prusa-slicer", "exit 0");
    const Json found = client.get("/api/slicers/detect").json();
    const Json expected = Json::array(
        {{{"name", "OrcaSlicer"}, {"icon", "\U0001F40B"}, {"path", orca}, {"args", "{file}"}},
         {{"name", "PrusaSlicer"}, {"icon", "\U0001F7E0"}, {"path", prusa}, {"args", "{file}"}}});
    // Objects of this JSON type compare their keys in order too, so the sequence name, icon, path,
    // args is checked as well.
    EXPECT_EQ(found, expected);

    fs::remove(orca);  // found once per process: the cache answers
    fs::remove(prusa);
    EXPECT_EQ(client.get("/api/slicers/detect").json(), expected);
    const Json status = client.get("/api/slicers/detect-status").json();
    EXPECT_EQ(status, (Json{{"running", false}, {"finished", true}, {"slicers", expected}}));
}

}  // namespace
