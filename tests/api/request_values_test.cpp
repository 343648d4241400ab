// Values the whole application refuses before any route runs, at the
// requests that showed them: NaN and Infinity in JSON bodies and number
// queries (422, answered as JSON), and NUL bytes in paths (400).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/server.h"
#include "core/config.h"
#include "core/database.h"
#include "http/application.h"
#include "http/test_client.h"
#include "support/data_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using http::TestRequest;

// Gives each test its own data folder, database and application. Members are destroyed in reverse
// order, so the client goes before the application it was built on, and the folder goes last.
class RequestValues : public ::testing::Test {
  protected:
    // The order counts: the configuration file is written before it is reloaded, and the database
    // is set up before the application is created and requests arrive.
    RequestValues() {
        dir_.write_config("{}");
        core::config::reload_config();
        core::database::init_db();
        app_ = api::create_app();
        client_ = std::make_unique<http::TestClient>(*app_);
    }
    http::TestResponse send(const TestRequest& request) const { return client_->request(request); }

    test_support::TempDataDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<http::TestClient> client_;
};

// No file or print is inserted here, yet the requests naming id 1 expect 422: the value is refused
// before a missing row could decide the answer. loc leads to the offending value, through nested
// objects too, as in body, metadata, rating.
TEST_F(RequestValues, NumbersThatAreNotFiniteAre422) {
    const struct {
        TestRequest request;
        const char* loc;
    } cases[] = {
        {TestRequest("POST", "/api/files/1/prints").json(R"({"layer_height": NaN})"),
         R"(["body","layer_height"])"},
        {TestRequest("POST", "/api/files/1/prints").json(R"({"total_layers": Infinity})"),
         R"(["body","total_layers"])"},
        {TestRequest("PATCH", "/api/prints/1").json(R"({"notes": -Infinity})"),
         R"(["body","notes"])"},
        {TestRequest("POST", "/api/settings").json(R"({"watcher_interval": NaN})"),
         R"(["body","watcher_interval"])"},
        {TestRequest("POST", "/api/files/1/rating").json(R"({"rating": Infinity})"),
         R"(["body","rating"])"},
        {TestRequest("POST", "/api/import-file-raw")
             .json(R"({"file_base64": "eA==", "metadata": {"filename": "a.stl", "rating": NaN}})"),
         R"(["body","metadata","rating"])"},
        {TestRequest("GET", "/api/scan/updates?since_ts=nan"), R"(["query","since_ts"])"},
        {TestRequest("GET", "/api/scan/updates?since_ts=inf"), R"(["query","since_ts"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.target);
        const http::TestResponse answer = send(c.request);
        // Stops at the first wrong status, because the lines below read an error body that another
        // answer need not have.
        ASSERT_EQ(answer.status, 422) << answer.body;
        const Json detail = answer.json()["detail"];
        EXPECT_EQ(detail[0]["type"], "finite_number");
        EXPECT_EQ(detail[0]["loc"], Json::parse(c.loc));
    }
    // The fixture starts from an empty configuration, so the key could only be there if the
    // refused settings request had been stored.
    EXPECT_FALSE(core::config::load_config().contains("watcher_interval"));
}

// The JSON reader takes 2^63 to 2^64-1 as unsigned numbers; no route may see
// them wrapped to negative ones. Text values beyond the range never parsed.
TEST_F(RequestValues, IntegersBeyondTheSigned64BitRangeAre422) {
    // File 1 exists in this test, so the zero counts at the end cannot be explained by a missing
    // file.
    core::database::db_session([](core::database::Connection& conn) {
        conn.execute(
            "INSERT INTO stl_files (id, filepath, filename, directory) "
            "VALUES (1, '/lib/a.3mf', 'a.3mf', '/lib')");
        // Commits the row so that it is visible outside this transaction, to the requests that
        // follow.
        conn.commit();
    });
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value;
    // 18446744073709551615 is 2^64-1 and would wrap to -1. In a JSON body such a number has the
    // wrong type (int_type), while in a path or query it is text that fails to parse
    // (int_parsing).
    const struct {
        TestRequest request;
        const char* loc;
        const char* type;
    } cases[] = {
        {TestRequest("POST", "/api/files/1/prints")
             .json(R"({"total_layers": 9223372036854775808})"),
         R"(["body","total_layers"])", "int_type"},
        {TestRequest("POST", "/api/files/1/prints")
             .json(R"({"total_layers": 18446744073709551615})"),
         R"(["body","total_layers"])", "int_type"},
        {TestRequest("POST", "/api/files/trash/batch")
             .json(R"({"file_ids": [1, 9223372036854775808]})"),
         R"(["body","file_ids",1])", "int_type"},
        {TestRequest("POST", "/api/prints/pending").json(R"({"file_id": 9223372036854775808})"),
         R"(["body","file_id"])", "int_type"},
        {TestRequest("GET", "/api/files/9223372036854775808/prints"), R"(["path","file_id"])",
         "int_parsing"},
        {TestRequest("GET", "/api/files?limit=18446744073709551615"), R"(["query","limit"])",
         "int_parsing"},
    };
    for (const auto& c : cases) {
        // The body is part of the trace because the first two rows share one target.
        SCOPED_TRACE(c.request.target + " " + c.request.body);
        const http::TestResponse answer = send(c.request);
        ASSERT_EQ(answer.status, 422) << answer.body;
        const Json detail = answer.json()["detail"];
        // Exactly one error is expected: for file_ids [1, 2^63] only index 1 is reported, not the
        // valid entry before it.
        ASSERT_EQ(detail.size(), 1u) << answer.body;
        EXPECT_EQ(detail[0]["type"], c.type);
        EXPECT_EQ(detail[0]["loc"], Json::parse(c.loc));
    }
    // Refused requests must leave no trace. The trash batch also named the existing file 1, so its
    // row still being there shows that the valid part of a refused list was not carried out
    // either.
    core::database::Connection conn = core::database::get_db();
    EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM print_log"), 0);
    EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM pending_prints"), 0);
    EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM stl_files"), 1);
}

// The NUL arrives in two ways: as a JSON escape, which the raw string literal passes on unchanged
// for the JSON parser to turn into the byte, and as %00 in a query. Both must give the same
// answer.
TEST_F(RequestValues, NulBytesInPathsAre400) {
    const std::string refused = R"({"detail":"Ungültiger Wert für path: enthält ein Nullzeichen"})";
    const http::TestResponse added =
        send(TestRequest("POST", "/api/library/folders/add").json(R"({"path": "/tmp\u0000x"})"));
    EXPECT_EQ(added.status, 400);
    EXPECT_EQ(added.body, refused);
    // The folder must not have been saved before the path was refused.
    EXPECT_FALSE(core::config::load_config().contains("library_folders"));
    const http::TestResponse listed = send(TestRequest("GET", "/api/browse?path=/tmp/%00x"));
    EXPECT_EQ(listed.status, 400);
    EXPECT_EQ(listed.body, refused);
}

}  // namespace
