/*
 * Checks the print routes from two sides: the exact list of methods and paths in the router's
 * table, and the status codes that come out when a fixed segment such as pending meets a typed
 * parameter in the same place. The first test only reads the table; the second sends requests
 * through the fixture's client.
 */
#include <gtest/gtest.h>

#include "routes/prints/prints_fixture.h"

namespace prints_test {
namespace {

TEST(PrintRouteTable, FifteenRoutesInTheirOrder) {
    test_support::TempDataDir dir;
    const http::Router router = prints_router();
    std::vector<std::string> table;
    for (const auto& route : router.routes()) {
        table.push_back(route.methods().front() + " " + route.path_template());
    }
    // Comparing whole vectors makes the order count too: a route added, dropped or moved fails
    // here.
    EXPECT_EQ(table, (std::vector<std::string>{
                         "GET /api/files/{file_id}/prints",
                         "DELETE /api/prints/{print_id}",
                         "POST /api/files/{file_id}/prints",
                         "POST /api/prints/pending",
                         "GET /api/prints/pending",
                         "DELETE /api/prints/pending/{pending_id}",
                         "POST /api/prints/{print_id}/upload-gcode",
                         "GET /api/prints/{print_id}/gcode-meta",
                         "PATCH /api/prints/{print_id}",
                         "POST /api/prints/{print_id}/reprint",
                         "POST /api/files/{file_id}/reprint",
                         "GET /api/files/{file_id}/print-data",
                         "GET /api/files/{file_id}/plate-preview/{index}",
                         "GET /api/prints/{print_id}/plate-preview",
                         "GET /api/prints/archived",
                     }));
}

using PrintRoutePaths = PrintsRoutes;

// DELETE and PATCH have no fixed pending route, so they reach {print_id}, where the word does not
// parse as an id: 422. GET /api/prints/7 fits a path known only for DELETE and PATCH, hence 405.
TEST_F(PrintRoutePaths, FixedSegmentsAndTypedParameters) {
    const struct {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/api/prints/pending", 200},    {"GET", "/api/prints/archived", 200},
        {"DELETE", "/api/prints/pending", 422}, {"PATCH", "/api/prints/pending", 422},
        {"GET", "/api/prints/7", 405},          {"GET", "/api/prints/abc/gcode-meta", 422},
        {"GET", "/api/files/abc/prints", 422},  {"DELETE", "/api/prints/pending/abc", 422},
    };
    for (const auto& c : cases) {
        http::TestRequest request(c.method, c.path);
        // With a JSON body present, a missing one cannot be the reason for the 422.
        if (std::string(c.method) == "PATCH") request.json("{}");
        EXPECT_EQ(client_.request(request).status, c.status) << c.method << " " << c.path;
    }
}

}  // namespace
}  // namespace prints_test
