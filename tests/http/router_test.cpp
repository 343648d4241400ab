// The route-facing interface in memory: matching order, 404/405/422, typed
// path and query values with defaults, body models (defaults, left out vs
// null), route errors, HEAD, streams, forms and background tasks.
#include "http/router.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "http/error_envelope.h"
#include "http/events.h"
#include "http/test_client.h"

namespace {

using http::Json;
using http::Request;
using http::Response;

// Drives a router through an in-memory client and compares the answers, often as exact text, with
// tables of expected results. One router serves the fixture's tests: most of its handlers echo
// what they were given, so a body shows how values were converted, defaulted or dropped, and a few
// fail on purpose to show how exceptions become answers. A request is matched to a route, its
// values are checked against the declarations, and only then does the handler run. The last tests
// need no client: they build an error answer and route templates directly.
const http::Model kMoveRequest(
    "MoveRequest",
    {
        http::field("file_ids", http::list_of(http::integer()).min_items(1)),
        http::field("target_path", http::text()),
        http::field("conflict_strategy", http::text().one_of({"ask", "skip", "rename"}), "ask"),
    });

// Both members default to null, so a member left out and one sent as null look the same in the
// body; only body_sent() can tell them apart.
const http::Model kUpdateTag("UpdateTagBody",
                             {
                                 http::field("name", http::text().nullable(), nullptr),
                                 http::field("color", http::text().nullable(), nullptr),
                             });

// Each member has a default, so an empty object is valid and a test can send just the member it is
// about.
const http::Model kPrintBody("PrintBody", {
                                              http::field("layer_height", http::number(), 0.0),
                                              http::field("notes", http::text(), ""),
                                          });

// Registration order is part of what is tested: "/api/files/page" also fits the later template
// "/api/files/{name}", and the earlier route has to win. Moving the template up would change the
// answers of the page tests.
http::Router test_router() {
    http::Router router;
    router
        .get("/api/scan/updates",
             [](Request& req) {
                 return Response::json(Json{{"since_ts", req.query_number("since_ts")}});
             })
        .query("since_ts", http::number(), 0);
    // Echoes the body after the model has worked on it, so defaults show up in the answer and
    // unknown members do not.
    router.post("/api/prints", [](Request& req) { return Response::json(req.body()); })
        .body(kPrintBody);
    // limit_sent is reported beside limit because the value alone cannot show whether 200 was sent
    // or filled in.
    router
        .get("/api/files/page",
             [](Request& req) {
                 return Response::json(Json{{"route", "page"},
                                            {"offset", req.query_int("offset")},
                                            {"limit", req.query_int("limit")},
                                            {"search", req.query_text("search")},
                                            {"overwrite", req.query_bool("overwrite")},
                                            {"limit_sent", req.query_sent("limit")}});
             })
        .query("offset", http::integer(), 0)
        .query("limit", http::integer(), 200)
        .query("search", http::text(), "")
        .query("overwrite", http::boolean(), false);
    router
        .get("/api/files/{file_id}/download",
             [](Request& req) {
                 return Response::json(Json{{"file_id", req.path_int("file_id")}});
             })
        .path_param("file_id", http::integer());
    router
        .post("/api/files/{file_id}/seen",
              [](Request& req) {
                  return Response::json(Json{{"seen", req.path_int("file_id")}});
              })
        .path_param("file_id", http::integer());
    // The query value has no default, which makes it required: without it the answer is 422 and
    // the handler does not run.
    router
        .get("/api/browse/count",
             [](Request& req) {
                 return Response::json(Json{{"path", req.query_text("path")}});
             })
        .query("path", http::text());
    router
        .post("/api/files/move",
              [](Request& req) {
                  // A copy, since the handler adds a member of its own. That member comes last in
                  // the answer, and the tests compare the whole text, so the order of insertion
                  // matters.
                  Json echo = req.body();
                  echo["strategy_sent"] = req.body_sent("conflict_strategy");
                  return Response::json(echo);
              })
        .body(kMoveRequest);
    router
        .put("/api/tags/{tag_id}",
             [](Request& req) {
                 return Response::json(Json{{"name_sent", req.body_sent("name")},
                                            {"name", req.body()["name"]},
                                            {"color_sent", req.body_sent("color")}});
             })
        .path_param("tag_id", http::integer())
        .body(kUpdateTag);
    // Takes an object of any shape, without a model, so tests can nest values freely; a JSON array
    // is still refused.
    router
        .post("/api/import-file-raw",
              [](Request& req) {
                  return Response::json(Json{{"members", req.body().size()}});
              })
        .body(http::any_object());
    // The file name picks the outcome: an error with its own status, an uncaught exception, a full
    // drive, or a normal answer for any other name. The extra header on the normal answer gives
    // the HEAD test something to find that the router does not set by itself.
    router.get("/api/thumbnails/{filename}", [](Request& req) {
        if (req.path_text("filename") == "missing.png") {
            throw http::HttpError(404, std::string("Thumbnail nicht gefunden"));
        }
        if (req.path_text("filename") == "boom.png") throw std::runtime_error("boom");
        if (req.path_text("filename") == "full.png") {
            // The error code is what turns this failure into 507 instead of 500, and the path in
            // the exception supplies the folder that the message names.
            throw std::filesystem::filesystem_error(
                "cannot write", "/mnt/library/full.png",
                std::error_code(ENOSPC, std::generic_category()));
        }
        return Response::bytes("PNGDATA", "image/png").set_header("X-Test", "1");
    });
    // Its answer appears only if this route is chosen, so a page request that lands here by
    // mistake fails on the body text.
    router.get("/api/files/{name}", [](Request&) {
        return Response::json(Json{{"shadowed", true}});
    });
    // The stream ends when either wait() or write() reports false. The counter is raised before it
    // is sent, so the first event after the greeting carries 1.
    router.get("/api/events", [](Request&) {
        return Response::events([](http::StreamWriter& out) {
            if (!out.write(http::event_comment("hello"))) return;
            int n = 0;
            while (out.wait(std::chrono::milliseconds(300))) {
                if (!out.write(http::event_data(std::to_string(++n)))) return;
            }
        });
    });
    // The file has no default and is therefore required, while the note falls back to an empty
    // text.
    router
        .post("/api/prints/{print_id}/upload-gcode",
              [](Request& req) {
                  const http::UploadedFile& file = req.form_file("file");
                  return Response::json(Json{{"filename", file.filename},
                                             {"size", file.content.size()},
                                             {"note", req.form_text("note")}});
              })
        .path_param("print_id", http::integer())
        .form_file("file")
        .form_text("note", "");
    // The task throws so that a test can tell when it runs: the exception must not surface while
    // the request is answered, only when the tasks are run.
    router.post("/api/shutdown", [](Request& req) {
        req.add_background_task([] { throw std::logic_error("ran"); });
        return Response::json(Json{{"ok", true}});
    });
    return router;
}

// One row of a request table. A null body skips the comparison, whereas an empty text demands an
// empty body, as the redirect row does.
struct Case {
    const char* name;
    http::TestRequest request;
    int status;
    const char* body;  // exact body text; nullptr to skip
};

class RouterTest : public ::testing::Test {
  protected:
    // Taking the array by reference lets the compiler deduce its length, so a table can grow
    // without a count to maintain. The checks are EXPECTs, so a failing row does not hide the rows
    // after it, and the trace names the row.
    template <std::size_t N>
    void expect_answers(const Case (&cases)[N]) const {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const http::TestResponse r = client_.request(c.request);
            EXPECT_EQ(r.status, c.status);
            if (c.body != nullptr) {
                EXPECT_EQ(r.body, c.body);
            }
        }
    }

    // Declared before the client, which is built from it; members initialise in declaration order.
    http::Router router_ = test_router();
    http::TestClient client_{router_};
};

// In the converted row limit is sent twice, as 5 and then 7, and the last one wins. In the same
// row "a%20b+c" becomes "a b c", since both the escape and the plus sign stand for a space, and
// "yes" counts as true.
TEST_F(RouterTest, AnswersTheTableOfRequests) {
    const Case cases[] = {
        {"defaults fill the query", http::TestRequest("GET", "/api/files/page"), 200,
         R"({"route":"page","offset":0,"limit":200,"search":"","overwrite":false,"limit_sent":false})"},
        {"query values convert",
         http::TestRequest("GET", "/api/files/page?limit=5&search=a%20b+c&overwrite=yes&limit=7"),
         200,
         R"({"route":"page","offset":0,"limit":7,"search":"a b c","overwrite":true,"limit_sent":true})"},
        {"first route of the order wins over a later template",
         http::TestRequest("GET", "/api/files/page"), 200, nullptr},
        {"integer path value", http::TestRequest("GET", "/api/files/42/download"), 200,
         R"({"file_id":42})"},
        {"integer path value that is text is 422, not 404",
         http::TestRequest("GET", "/api/files/abc/download"), 422,
         R"({"detail":[{"type":"int_parsing","loc":["path","file_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
        {"query integer that is text", http::TestRequest("GET", "/api/files/page?offset=x"), 422,
         nullptr},
        {"required query missing", http::TestRequest("GET", "/api/browse/count"), 422,
         R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null}]})"},
        {"unknown path", http::TestRequest("GET", "/api/nothing"), 404,
         R"({"detail":"Not Found"})"},
        {"known path, other method", http::TestRequest("DELETE", "/api/files/1/download"), 405,
         R"({"detail":"Method Not Allowed"})"},
        {"route error keeps its status and text",
         http::TestRequest("GET", "/api/thumbnails/missing.png"), 404,
         R"({"detail":"Thumbnail nicht gefunden"})"},
        {"uncaught failure", http::TestRequest("GET", "/api/thumbnails/boom.png"), 500,
         "Internal Server Error"},
        {"a full drive says so", http::TestRequest("GET", "/api/thumbnails/full.png"), 507,
         R"({"detail":"Das Laufwerk von /mnt/library ist voll. Bitte Platz schaffen und erneut versuchen."})"},
        {"trailing slash redirects", http::TestRequest("GET", "/api/files/page/?limit=1"), 307, ""},
    };
    expect_answers(cases);
    // The path has only a GET route, yet HEAD is listed too, because GET routes also answer HEAD.
    EXPECT_EQ(client_.del("/api/files/1/download").header("Allow"), "GET, HEAD");
    // The redirect drops the slash but must keep the query, or the client would lose its limit.
    EXPECT_EQ(client_.get("/api/files/page/?limit=1").header("Location"),
              "/api/files/page?limit=1");
}

TEST_F(RouterTest, BodyModelsFillDefaultsAndRefuseMisfits) {
    // The text "2" and the number 3.0 both become integers, and the unknown member is dropped. The
    // strategy appears with its default, yet strategy_sent stays false: filling in a default does
    // not count as sending it.
    EXPECT_EQ(
        client_
            .post("/api/files/move",
                  R"({"file_ids": [1, "2", 3.0], "target_path": "/x", "extra": 1})")
            .body,
        R"({"file_ids":[1,2,3],"target_path":"/x","conflict_strategy":"ask","strategy_sent":false})");

    const struct {
        const char* name;
        const char* body;
        const char* first_type;
    } refused[] = {
        {"no body", "", "missing"},
        {"broken JSON", "{\"file_ids\": [1,", "json_invalid"},
        {"not an object", "[1, 2]", "model_attributes_type"},
        {"missing member", R"({"file_ids": [1]})", "missing"},
        {"empty list", R"({"file_ids": [], "target_path": "/x"})", "too_short"},
        {"list element not an integer", R"({"file_ids": [1, "a"], "target_path": "/x"})",
         "int_parsing"},
        {"text given a number", R"({"file_ids": [1], "target_path": 5})", "string_type"},
        {"null for a member that is not nullable", R"({"file_ids": [1], "target_path": null})",
         "string_type"},
        {"value outside the choice",
         R"({"file_ids": [1], "target_path": "/x", "conflict_strategy": "merge"})",
         "literal_error"},
    };
    // Only the first error is compared, so a row still passes if a body gives rise to more than
    // one.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const http::TestResponse r = client_.post("/api/files/move", c.body);
        // An ASSERT, because the lines below index into the error list, which an answer with
        // another status need not have.
        ASSERT_EQ(r.status, 422);
        EXPECT_EQ(r.json()["detail"][0]["type"], c.first_type);
        EXPECT_EQ(r.json()["detail"][0]["loc"][0], "body");
    }
}

// A page elsewhere may send text/plain or a form without asking first: such
// a body is not read as JSON. A body without a content type still is.
TEST_F(RouterTest, ReadsOnlyJsonBodiesAsJson) {
    // The text is a valid move request, so whenever a row is refused the content type alone is the
    // reason.
    const std::string move = R"({"file_ids": [1], "target_path": "/x"})";
    const struct {
        const char* content_type;  // nullptr: no Content-Type header
        const char* target;
        int status;
    } cases[] = {
        {"application/json", "/api/files/move", 200},
        {"application/json; charset=utf-8", "/api/files/move", 200},
        {"Application/JSON", "/api/files/move", 200},
        {"application/merge-patch+json", "/api/files/move", 200},
        {nullptr, "/api/files/move", 200},
        {"text/plain", "/api/files/move", 422},
        {"text/plain;charset=UTF-8", "/api/files/move", 422},
        {"application/x-www-form-urlencoded", "/api/files/move", 422},
        {"multipart/form-data; boundary=x", "/api/files/move", 422},
        {"application/jsonp", "/api/files/move", 422},
        {"text/plain", "/api/import-file-raw", 422},
        {"application/json", "/api/import-file-raw", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.content_type ? c.content_type : "none"));
        http::TestRequest request("POST", c.target);
        // The body is assigned apart from the header, so the type under test is the one in the
        // row, and the null row sends none.
        request.body = move;
        if (c.content_type != nullptr) request.header("Content-Type", c.content_type);
        const http::TestResponse r = client_.request(request);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 422) {
            // The location is the body as a whole and not a member: the text was refused before
            // any member was looked at.
            EXPECT_EQ(r.json()["detail"][0]["loc"], Json::parse(R"(["body"])"));
        }
    }
}

TEST_F(RouterTest, TellsLeftOutFromNull) {
    // The name reads as null here and in the next request as well; only name_sent changes, from
    // true to false.
    EXPECT_EQ(client_.put("/api/tags/3", R"({"name": null})").body,
              R"({"name_sent":true,"name":null,"color_sent":false})");
    EXPECT_EQ(client_.put("/api/tags/3", R"({})").body,
              R"({"name_sent":false,"name":null,"color_sent":false})");
    EXPECT_EQ(client_.post("/api/import-file-raw", "{}").body, R"({"members":0})");
    // An empty array is refused although an empty object passes, so it is the kind of value that
    // counts, not whether it holds anything.
    EXPECT_EQ(client_.post("/api/import-file-raw", "[]").status, 422);
}

TEST_F(RouterTest, HeadAnswersTheGetHeadersWithoutBody) {
    // The same path is asked for with both methods, and the name is none of the failing ones, so
    // both take the normal answer.
    const http::TestResponse get = client_.get("/api/thumbnails/a.png");
    const http::TestResponse head = client_.head("/api/thumbnails/a.png");
    EXPECT_EQ(get.body, "PNGDATA");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Type"), "image/png");
    EXPECT_EQ(head.header("X-Test"), "1");
}

TEST_F(RouterTest, StreamsUntilTheClientLeaves) {
    const http::TestResponse r =
        client_.request(http::TestRequest("GET", "/api/events").stream_waits(3));
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.body, ": hello\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST_F(RouterTest, TakesMultipartUploads) {
    // The content is 9 bytes: two letters, two control bytes, a space and "data". The space also
    // ends the hex escape, which would otherwise take in the "da" that follows.
    const auto upload = http::TestRequest("POST", "/api/prints/7/upload-gcode")
                            .file("file", "plate.gcode.3mf", "PK\x03\x04 data")
                            .field("note", "first");
    EXPECT_EQ(client_.request(upload).body,
              R"({"filename":"plate.gcode.3mf","size":9,"note":"first"})");
    // The note is sent without a file, so the request is still a form and the error has to name
    // the missing file.
    const auto without_file =
        http::TestRequest("POST", "/api/prints/7/upload-gcode").field("note", "x");
    const http::TestResponse refused = client_.request(without_file);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.json()["detail"][0]["loc"], Json::parse(R"(["body", "file"])"));
}

TEST_F(RouterTest, RunsBackgroundTasksAfterTheAnswer) {
    EXPECT_EQ(client_.post("/api/shutdown", "").status, 200);
    // The answer is already here while the task is still waiting, which shows that it did not run
    // before the answer was made.
    EXPECT_EQ(client_.pending_background_tasks(), 1u);
    // The task's own exception comes through, proof that it ran now.
    EXPECT_THROW(client_.run_background_tasks(), std::logic_error);
}

// A NUL byte would cut a path given to the file system ("/tmp\0x" names
// "/tmp"): every path, query, form and body text holding one is refused
// before the handler runs.
TEST_F(RouterTest, RefusesNulInEveryRequestText) {
    // The form rows build their strings with an explicit length, since a plain literal would be
    // cut at the NUL and the test would send a harmless text. "plate", the NUL and ".gcode" make 5
    // + 1 + 6 = 12. In the JSON rows the raw literals carry the escape itself, which turns into a
    // NUL only when the body is parsed. Nested texts are named by their path, so the first element
    // of the list "name" inside "meta" is "meta.name.0".
    const Case cases[] = {
        {"query value", http::TestRequest("GET", "/api/browse/count?path=/tmp/%00x"), 400,
         R"({"detail":"Ungültiger Wert für path: enthält ein Nullzeichen"})"},
        {"path value", http::TestRequest("GET", "/api/thumbnails/a%00.png"), 400, nullptr},
        {"body member",
         http::TestRequest("POST", "/api/files/move")
             .json(R"({"file_ids": [1], "target_path": "/tmp\u0000x"})"),
         400, R"({"detail":"Ungültiger Wert für target_path: enthält ein Nullzeichen"})"},
        {"text nested in an object body",
         http::TestRequest("POST", "/api/import-file-raw")
             .json(R"({"meta": {"name": ["a\u0000"]}})"),
         400, R"({"detail":"Ungültiger Wert für meta.name.0: enthält ein Nullzeichen"})"},
        {"member name",
         http::TestRequest("POST", "/api/import-file-raw").json(R"({"a\u0000b": 1})"), 400,
         nullptr},
        {"form text",
         http::TestRequest("POST", "/api/prints/7/upload-gcode")
             .file("file", "plate.gcode", "G1")
             .field("note", std::string("a\0b", 3)),
         400, nullptr},
        {"upload name",
         http::TestRequest("POST", "/api/prints/7/upload-gcode")
             .file("file", std::string("plate\0.gcode", 12), "G1"),
         400, nullptr},
        {"a plain query value passes", http::TestRequest("GET", "/api/browse/count?path=/tmp/x"),
         200, R"({"path":"/tmp/x"})"},
    };
    expect_answers(cases);
}

// NaN and Infinity, which the JSON reader takes as Python does, and their
// texts in a number query are refused with 422; the answer carries them as
// texts, since JSON cannot.
TEST_F(RouterTest, RefusesNumbersThatAreNotFinite) {
    // The member "other" is not in the model and would be dropped, yet its -Infinity is refused,
    // so the check covers the whole body and not just the declared members. The echoed input keeps
    // its form: the JSON literal comes back as "NaN", the text "nan" as it was sent.
    const Case cases[] = {
        {"NaN in a number member",
         http::TestRequest("POST", "/api/prints").json(R"({"layer_height": NaN})"), 422,
         R"({"detail":[{"type":"finite_number","loc":["body","layer_height"],"msg":"Input should be a finite number","input":"NaN"}]})"},
        {"Infinity in a number member",
         http::TestRequest("POST", "/api/prints").json(R"({"layer_height": Infinity})"), 422,
         nullptr},
        {"a number member given the text nan",
         http::TestRequest("POST", "/api/prints").json(R"({"layer_height": "nan"})"), 422,
         R"({"detail":[{"type":"finite_number","loc":["body","layer_height"],"msg":"Input should be a finite number","input":"nan"}]})"},
        {"-Infinity in a member the model drops",
         http::TestRequest("POST", "/api/prints").json(R"({"other": -Infinity})"), 422,
         R"({"detail":[{"type":"finite_number","loc":["body","other"],"msg":"Input should be a finite number","input":"-Infinity"}]})"},
        {"NaN deep in an object body",
         http::TestRequest("POST", "/api/import-file-raw").json(R"({"meta": [1, NaN]})"), 422,
         nullptr},
        {"since_ts=nan", http::TestRequest("GET", "/api/scan/updates?since_ts=nan"), 422,
         R"({"detail":[{"type":"finite_number","loc":["query","since_ts"],"msg":"Input should be a finite number","input":"nan"}]})"},
        {"since_ts=inf", http::TestRequest("GET", "/api/scan/updates?since_ts=inf"), 422, nullptr},
        {"since_ts=-Infinity", http::TestRequest("GET", "/api/scan/updates?since_ts=-Infinity"),
         422, nullptr},
        {"a finite number passes", http::TestRequest("GET", "/api/scan/updates?since_ts=1.5"), 200,
         R"({"since_ts":1.5})"},
        {"finite members pass",
         http::TestRequest("POST", "/api/prints").json(R"({"layer_height": 0.2})"), 200,
         R"({"layer_height":0.2,"notes":""})"},
    };
    expect_answers(cases);
}

TEST(ErrorEnvelope, WritesNumbersThatAreNotFiniteAsTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const http::Response r = http::error_response(
        409,
        Json{{"value", std::numeric_limits<double>::quiet_NaN()}, {"range", {-inf, 1.5, inf}}});
    EXPECT_EQ(r.body(), R"({"detail":{"value":"NaN","range":["-Infinity",1.5,"Infinity"]}})");
}

// In turn: no leading slash, a literal before a parameter in one segment, a rest-of-path parameter
// that is not last, a declaration for a parameter the template lacks, two parameters in one
// segment, and a suffix after a rest-of-path parameter. The handlers are empty because the refusal
// comes at declaration, before any request.
TEST(RouterDeclarations, RefuseTemplatesTheyCannotServe) {
    http::Router router;
    EXPECT_THROW(router.get("no-slash", {}), std::invalid_argument);
    EXPECT_THROW(router.get("/a/b{c}", {}), std::invalid_argument);
    EXPECT_THROW(router.get("/a/{rest:path}/b", {}), std::invalid_argument);
    EXPECT_THROW(router.get("/a/{x}", {}).path_param("y", http::integer()), std::invalid_argument);
    EXPECT_THROW(router.get("/a/{x}.svg{y}", {}), std::invalid_argument);
    EXPECT_THROW(router.get("/a/{rest:path}.svg", {}), std::invalid_argument);
}

TEST(RouterDeclarations, AParameterMayEndInALiteralSuffix) {
    // The route is built directly, so match() is tested without a router or a handler.
    const http::Route route({"GET"}, "/api/icons/{icon_id}.svg", {});
    using Params = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(route.match("/api/icons/12.svg"), (Params{{"icon_id", "12"}}));
    // Only the suffix at the end is cut off, so a value may contain dots itself: "a.b.svg" gives
    // "a.b".
    EXPECT_EQ(route.match("/api/icons/a.b.svg"), (Params{{"icon_id", "a.b"}}));
    // In turn: an empty value, no suffix, text after the suffix, a further segment, and a suffix
    // without its dot. A path that does not match gives nullopt, which is not the same as a match
    // with no parameters.
    for (const char* path : {"/api/icons/.svg", "/api/icons/12", "/api/icons/12.svgz",
                             "/api/icons/12.svg/x", "/api/icons/svg"}) {
        EXPECT_EQ(route.match(path), std::nullopt) << path;
    }
}

}  // namespace
