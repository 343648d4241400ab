// Typed functions registered as handlers: each declared value reaches the
// function as its type, the result is the JSON answer, and a value that does
// not fit its declaration is refused before the function runs.
#include "http/binder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/model.h"
#include "http/test_client.h"

namespace {

// Counts runs of rename_item alone, so a test that a function was not reached has to go through
// /items.
int g_calls = 0;

// The parameters take their values by position from the list given to json_answer, so reordering
// them here means reordering that list too. An empty colour is written as an explicit null, which
// keeps the member in the answer.
http::Json rename_item(std::int64_t id, const std::string& name,
                       const std::optional<std::string>& colour, std::vector<std::int64_t> tags,
                       const http::Json& extra) {
    ++g_calls;
    return {{"id", id},
            {"name", name},
            {"colour", colour ? http::Json(*colour) : http::Json()},
            {"tags", tags},
            {"extra", extra}};
}

http::Json search(const std::string& text, std::int64_t limit, bool exact) {
    return {{"text", text}, {"limit", limit}, {"exact", exact}};
}

http::Json pick(std::int64_t index) { return {{"picked", index}}; }

http::Json named(const std::string& uid) { return {{"uid", uid}}; }

http::Json echo(const http::Json& body) { return {{"body", body}}; }

// The third argument is the default, so a body without index is accepted and yields 0.
const http::Model PickBody("PickBody", {http::field("index", http::integer(), 0)});

// Only name has no default, which makes it required: an empty object is refused with 422. Colour
// may be null or left out, and both reach the function as an empty optional. Extra takes JSON of
// any shape.
const http::Model RenameBody("RenameBody", {http::field("name", http::text()),
                                            http::field("colour", http::text().nullable(), nullptr),
                                            http::field("tags", http::list_of(http::integer()),
                                                        http::Json::array()),
                                            http::field("extra", http::any_json(), nullptr)});

// Each route is declared in two halves that must agree: the binders inside json_answer say which
// value goes to which argument, and the chained calls declare its type and default under the same
// name.
http::Router binder_router() {
    http::Router router;
    router
        .put("/items/{id}",
             http::json_answer(rename_item, http::path_int("id"), http::body_text("name"),
                               http::body_optional_text("colour"), http::body_ints("tags"),
                               http::body_value("extra")))
        .path_param("id", http::integer())
        .body(RenameBody);
    router
        .get("/search", http::json_answer(search, http::query_text("q"), http::query_int("limit"),
                                          http::query_bool("exact")))
        .query("q", http::text(), "")
        .query("limit", http::integer(), 10)
        .query("exact", http::boolean(), false);
    router.post("/pick", http::json_answer(pick, http::body_int("index"))).body(PickBody);
    router.del("/named/{uid}", http::json_answer(named, http::path_text("uid")))
        .path_param("uid", http::text());
    // Shares PickBody with /pick, but passes on the body after it was fitted to the model, so
    // {"other": 1} arrives as {"index": 0}.
    router.post("/echo", http::json_answer(echo, http::whole_body())).body(PickBody);
    return router;
}

TEST(Binder, EachDeclaredValueReachesTheFunctionAsItsType) {
    const http::Router router = binder_router();
    const http::TestClient client(router);
    // Numbers may come as text: the tag "2" arrives as 2 and the index "3" as 3, and yes counts as
    // true. Bodies are compared as strings, so the expected members stand in the order in which
    // the functions list them, and a changed order fails the test.
    const struct {
        const char* what;
        http::TestRequest request;
        int status;
        std::string body;
    } cases[] = {
        {"every member sent",
         http::TestRequest("PUT", "/items/5")
             .json(R"({"name": "a", "colour": "red", "tags": [1, "2"], "extra": {"k": 1}})"),
         200, R"({"id":5,"name":"a","colour":"red","tags":[1,2],"extra":{"k":1}})"},
        {"null and left-out members",
         http::TestRequest("PUT", "/items/6").json(R"({"name": "b", "colour": null})"), 200,
         R"({"id":6,"name":"b","colour":null,"tags":[],"extra":null})"},
        {"query values with defaults", http::TestRequest("GET", "/search?q=cube"), 200,
         R"({"text":"cube","limit":10,"exact":false})"},
        {"an integer member", http::TestRequest("POST", "/pick").json(R"({"index": "3"})"), 200,
         R"({"picked":3})"},
        {"an integer member left out", http::TestRequest("POST", "/pick").json("{}"), 200,
         R"({"picked":0})"},
        {"a path text, percent-decoded", http::TestRequest("DELETE", "/named/a%20b"), 200,
         R"({"uid":"a b"})"},
        {"the whole body as declared, default filled in, others dropped",
         http::TestRequest("POST", "/echo").json(R"({"other": 1})"), 200,
         R"({"body":{"index":0}})"},
        {"query values sent", http::TestRequest("GET", "/search?q=x&limit=3&exact=yes"), 200,
         R"({"text":"x","limit":3,"exact":true})"},
    };
    for (const auto& c : cases) {
        const http::TestResponse answer = client.request(c.request);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
    }
}

TEST(Binder, AValueThatDoesNotFitIsRefusedBeforeTheFunctionRuns) {
    const http::Router router = binder_router();
    const http::TestClient client(router);
    // The counter is global and the other test also runs rename_item, so it has to start from zero
    // here for the final check to hold in any test order.
    g_calls = 0;
    EXPECT_EQ(client.request(http::TestRequest("PUT", "/items/x").json(R"({"name": "a"})")).status,
              422);
    // Conversion goes one way: a number sent for a text member is refused, although text holding
    // digits is accepted for an integer.
    EXPECT_EQ(client.request(http::TestRequest("PUT", "/items/1").json(R"({"name": 3})")).status,
              422);
    EXPECT_EQ(client.request(http::TestRequest("PUT", "/items/1").json("{}")).status, 422);
    // The status alone would not show that the function was skipped; the untouched counter does,
    // for a bad path value, a wrong member type and a missing member alike.
    EXPECT_EQ(g_calls, 0);
}

}  // namespace
