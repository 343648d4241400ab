/*
 * Pins which routes add_all_routes puts on a router and in what order, by comparing the whole list
 * as text, so a missing, extra or moved route fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.h"
#include "routes/transfer/import.h"
#include "routes/transfer/transfer_fixture.h"

namespace {

TEST(TransferRouteTable, EachFunctionRegistersItsRouteInTheTablesOrder) {
    http::Router router;
    transfer_test::add_all_routes(router);
    std::vector<std::string> table;
    // Only the first method of a route enters the comparison.
    for (const auto& route : router.routes())
        table.push_back(route.methods().front() + " " + route.path_template());
    EXPECT_EQ(table, (std::vector<std::string>{
                         "POST /api/shutdown",
                         "GET /api/remote-hashes",
                         "POST /api/import-file-raw",
                         "POST /api/export-to-remote",
                         "GET /api/files/{file_id}/export-bundle",
                         "POST /api/export-folder-to-remote",
                         "GET /api/check-update",
                         "GET /api/update/progress",
                         "POST /api/update/install",
                     }));
    // Index 2 is POST /api/import-file-raw, so this check depends on the order above.
    EXPECT_EQ(router.routes()[2].body_limit(), routes::transfer::kDefaultImportMaxBytes);
}

}  // namespace
