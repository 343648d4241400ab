// The API application as a whole, in memory: its route groups in order, the
// first-client recorder, the cross-origin layer, the access rules and the
// folders it serves with their escapes.
#include "api/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "http/application.h"
#include "http/test_client.h"
#include "support/data_dir.h"

namespace {

namespace fs = std::filesystem;
using http::TestRequest;

// Written into the configuration by the fixture and sent by the requests that are meant to know
// it, so both sides have to use this one constant.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Runs the complete application against a temporary data folder. The application and its client
// are built anew for each test, but the recorded first client belongs to the process and carries
// over from one test to the next.
class AppFixture : public ::testing::Test {
  protected:
    // The token must be in the file before reload_config reads it, and the static folder must
    // exist before create_app, which throws without it. index.html also serves as the file that
    // the static cases request.
    AppFixture() {
        dir_.write_config(std::string(R"({"access_token": ")") + kToken + "\"}");
        core::config::reload_config();
        test_support::write_file(core::config::STATIC_DIR() / "index.html", "<p>hi</p>");
        app_ = api::create_app();
        client_ = std::make_unique<http::TestClient>(*app_);
    }
    http::TestResponse send(const TestRequest& request) const { return client_->request(request); }

    test_support::TempDataDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<http::TestClient> client_;
};

// The position of a group is part of the behaviour, since the first matching route wins across all
// groups. Comparing whole vectors catches a missing, an added and a moved group alike.
TEST(ServerTest, IncludesTheSeventeenRouteGroupsInTheirOrder) {
    std::vector<std::string> names;
    for (const api::RouteGroup& group : api::route_groups()) {
        names.emplace_back(group.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "health_router", "transfer_router", "browse_router", "library_router",
                         "scanner_router", "files_router", "duplicates_router", "trash_router",
                         "tags_router", "metadata_router", "folders_router", "prints_router",
                         "slicers_router", "settings_router", "auto_tag_router", "icons_router",
                         "gcode_watch_router"}));
}

// The recorded address lives as long as the process: this test comes first.
TEST_F(AppFixture, RecordsOnlyTheFirstExternalClient) {
    // Both loopback texts, IPv4 and IPv6, count as local and must leave the recorded address
    // unset.
    send(TestRequest("GET", "/api/none").from("127.0.0.1"));
    send(TestRequest("GET", "/api/none").from("::1"));
    EXPECT_FALSE(core::config::external_access_ip());
    // A client that is refused, or only asks a preflight (answered before the
    // access check), is nobody's first client.
    EXPECT_EQ(send(TestRequest("GET", "/api/none").from("192.168.1.40")).status, 403);
    send(TestRequest("OPTIONS", "/api/none")
             .from("192.168.1.41")
             .header("Origin", "http://192.168.1.20")
             .header("Access-Control-Request-Method", "GET"));
    // Checked again before a client with the token appears; otherwise an address recorded too
    // early, from the refusal or the preflight, would only show up as a confusing mismatch in the
    // last line.
    EXPECT_FALSE(core::config::external_access_ip());
    // The mapped form of the loopback address is not one of the local texts.
    send(
        TestRequest("GET", "/api/none").from("::ffff:127.0.0.1").header("X-Brimlow-Token", kToken));
    // A second external client with the right token comes later and must not replace the first, so
    // the expected address stays the mapped one.
    send(TestRequest("GET", "/api/none").from("192.168.1.30").header("X-Brimlow-Token", kToken));
    EXPECT_EQ(core::config::external_access_ip(), "::ffff:127.0.0.1");
}

TEST_F(AppFixture, CarriesTitleAndVersion) {
    EXPECT_EQ(app_->title(), "Brimlow");
    EXPECT_EQ(app_->version(), "6.4.0");
}

// Each row sends one request and compares the status. The token in the header opens access from
// any address and even from another site's page. The cookie and the loopback address are weaker:
// they count only while Host, Origin and Sec-Fetch-Site fit this server's own pages. The main page
// and the static files are open without a token, thumbnails are not.
TEST_F(AppFixture, LetsThroughWhatTheAccessRulesAllow) {
    const std::string cookie = std::string("brimlow_token=") + kToken;
    const struct {
        const char* name;
        TestRequest request;
        int status;  // 404 for /api/none means: passed the check
    } cases[] = {
        {"loopback without Origin", TestRequest("GET", "/api/none"), 404},
        {"loopback with its own Origin",
         TestRequest("GET", "/api/none").header("Origin", "http://localhost:8776"), 404},
        {"IPv6 loopback", TestRequest("GET", "/api/none").from("::1").header("Host", "[::1]:8776"),
         404},
        {"loopback with a foreign Origin",
         TestRequest("GET", "/api/none").header("Origin", "http://evil.example"), 403},
        {"loopback with the Origin of another port",
         TestRequest("GET", "/api/none").header("Origin", "http://127.0.0.1:9999"), 403},
        {"loopback with Origin null", TestRequest("GET", "/api/none").header("Origin", "null"),
         403},
        {"loopback with Host evil.example",
         TestRequest("GET", "/api/none").header("Host", "evil.example"), 403},
        {"loopback with a name that only starts like localhost",
         TestRequest("GET", "/api/none").header("Host", "localhost.evil.example:8776"), 403},
        {"loopback with the token header",
         TestRequest("GET", "/api/none").header("X-Brimlow-Token", kToken), 404},
        {"loopback with a wrong token header",
         TestRequest("GET", "/api/none").header("X-Brimlow-Token", "x"), 403},
        {"loopback, main page with a wrong token header",
         TestRequest("GET", "/").header("X-Brimlow-Token", "x"), 200},
        {"loopback with the cookie of an installation on another port",
         TestRequest("GET", "/api/none").header("Cookie", "brimlow_token=other"), 404},
        {"other machine without token", TestRequest("GET", "/api/none").from("192.168.1.20"), 403},
        {"other machine with a wrong token",
         TestRequest("GET", "/api/none").from("192.168.1.20").header("X-Brimlow-Token", "x"), 403},
        {"other machine with the token",
         TestRequest("GET", "/api/none").from("192.168.1.20").header("X-Brimlow-Token", kToken),
         404},
        {"other machine with the cookie",
         TestRequest("GET", "/api/none").from("192.168.1.20").header("Cookie", cookie), 404},
        {"other machine, main page", TestRequest("GET", "/").from("192.168.1.20"), 200},
        {"other machine, static file",
         TestRequest("GET", "/static/index.html").from("192.168.1.20"), 200},
        {"other machine, thumbnails need the token",
         TestRequest("GET", "/thumbnails/a.png").from("192.168.1.20"), 403},
        {"foreign page driving the browser, with a token it cannot know",
         TestRequest("POST", "/api/none").header("Origin", "http://evil.example").json("{}"), 403},
        // The cookie and the loopback rule come with every request the
        // browser makes: they count only for this server's own pages.
        {"loopback, cookie, the Origin of another port",
         TestRequest("POST", "/api/none")
             .header("Origin", "http://127.0.0.1:9999")
             .header("Cookie", cookie)
             .raw_body("{}", "text/plain"),
         403},
        {"other machine, cookie, the Origin of another port",
         TestRequest("GET", "/api/none")
             .from("192.168.1.20")
             .header("Host", "192.168.1.5:8776")
             .header("Origin", "http://192.168.1.5:9999")
             .header("Cookie", cookie),
         403},
        {"other machine, cookie, its own page's Origin",
         TestRequest("GET", "/api/none")
             .from("192.168.1.20")
             .header("Host", "192.168.1.5:8776")
             .header("Origin", "http://192.168.1.5:8776")
             .header("Cookie", cookie),
         404},
        {"loopback, an image on a page of another site",
         TestRequest("GET", "/api/none").header("Sec-Fetch-Site", "cross-site"), 403},
        {"loopback, an image on a page of another port",
         TestRequest("GET", "/api/none").header("Sec-Fetch-Site", "same-site"), 403},
        {"other machine, cookie, an image on a page of another port",
         TestRequest("GET", "/thumbnails/a.png")
             .from("192.168.1.20")
             .header("Sec-Fetch-Site", "same-site")
             .header("Cookie", cookie),
         403},
        {"loopback, this server's own page",
         TestRequest("GET", "/api/none").header("Sec-Fetch-Site", "same-origin"), 404},
        {"loopback, an address the user typed",
         TestRequest("GET", "/api/none").header("Sec-Fetch-Site", "none"), 404},
        {"another site's page that knows the token",
         TestRequest("GET", "/api/none")
             .header("Sec-Fetch-Site", "cross-site")
             .header("Origin", "http://evil.example")
             .header("X-Brimlow-Token", kToken),
         404},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as many rows share the same target and differ only
        // in headers or address.
        SCOPED_TRACE(c.name);
        const http::TestResponse r = send(c.request);
        EXPECT_EQ(r.status, c.status);
        // Refusals share one body, whatever rule caused them, so the answer does not tell which
        // check failed.
        if (c.status == 403) {
            EXPECT_EQ(r.body, R"({"detail":"Zugriff verweigert"})");
        }
    }
}

// The token in the query of a page load is turned into a cookie, which lets the page's later
// requests pass without repeating it. HttpOnly keeps it from scripts, and SameSite=Strict keeps
// the browser from sending it with requests that other sites start.
TEST_F(AppFixture, APageLoadWithTheTokenSetsTheCookie) {
    const http::TestResponse r =
        send(TestRequest("GET", std::string("/?token=") + kToken).from("192.168.1.20"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Set-Cookie"),
              std::string("brimlow_token=") + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    // Same page and same address as above, so only the wrong token can make the difference.
    EXPECT_EQ(send(TestRequest("GET", "/?token=wrong").from("192.168.1.20")).header("Set-Cookie"),
              "");
}

// A browser sends a preflight without the token header it is asking about. If the access check
// came first, this request from another machine would get 403 and the real one would never follow.
TEST_F(AppFixture, AnswersPreflightsBeforeTheAccessCheck) {
    const http::TestResponse r =
        send(TestRequest("OPTIONS", "/api/files/move")
                 .from("192.168.1.20")
                 .header("Origin", "http://192.168.1.20:8776")
                 .header("Access-Control-Request-Method", "POST")
                 .header("Access-Control-Request-Headers", "content-type"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"),
              "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    // The answer repeats the header name that the preflight asked for.
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "content-type");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    // A request that is no preflight needs the token from this address, and its answer must carry
    // the allow-origin header as well, or the browser would withhold it from the calling page.
    const http::TestResponse simple = send(TestRequest("GET", "/api/none")
                                               .from("192.168.1.20")
                                               .header("X-Brimlow-Token", kToken)
                                               .header("Origin", "http://192.168.1.20:8776"));
    EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(AppFixture, AThumbnailRangeIsAnsweredWith206Or416) {
    test_support::write_file(core::config::THUMB_DIR() / "a_1.png", "0123456789abcdefghij");
    const http::TestResponse part =
        send(TestRequest("GET", "/thumbnails/a_1.png").header("Range", "bytes=0-9"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "0123456789");
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/20");
    const http::TestResponse beyond =
        send(TestRequest("GET", "/thumbnails/a_1.png").header("Range", "bytes=20-"));
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */20");
}

// Without its web files the application is not built (the API's start ends
// there) instead of serving an empty page.
TEST(ServerTest, AMissingStaticFolderFailsTheBuild) {
    // Uses the data folder directly instead of AppFixture, whose constructor would already have
    // built the application before the static folder could be removed.
    test_support::TempDataDir dir;
    fs::remove_all(core::config::STATIC_DIR());
    try {
        api::create_app();
        // Without this line the test would pass when create_app does not throw at all.
        ADD_FAILURE() << "built without a static folder";
    } catch (const std::runtime_error& error) {
        // The right side is a std::string, so the texts are compared and not the pointers.
        EXPECT_EQ(error.what(),
                  "Directory '" + core::config::STATIC_DIR().string() + "' does not exist");
    }
    // The failed build must not have created the folder itself, which would let the next start
    // succeed with nothing to serve.
    EXPECT_FALSE(fs::exists(core::config::STATIC_DIR()));
}

// Covers the ways a path could leave a served folder: dot-dot segments, plain or percent-encoded,
// and symbolic links, absolute or relative. A link whose target stays inside the folder is still
// followed, so refusing links altogether would fail here too.
TEST_F(AppFixture, ServesTheFoldersWithoutEscapes) {
    const fs::path static_dir = core::config::STATIC_DIR();
    test_support::write_file(static_dir / "js" / "app.js", "let a;");
    // Lies in the data root, outside the static folder. Its content is a marker that the loop
    // looks for in the answers.
    test_support::write_file(dir_.root() / "secret.txt", "SECRET");
    test_support::write_file(core::config::THUMB_DIR() / "a_1.png", "PNG");
    fs::create_symlink(dir_.root() / "secret.txt", static_dir / "abs_link.txt");
    // A relative link is resolved from the folder that holds it, so this one climbs two levels
    // from the static folder.
    fs::create_symlink("../../secret.txt", static_dir / "rel_link.txt");
    fs::create_symlink("js/app.js", static_dir / "inner_link.js");

    // A null body means that only the status is compared. Escapes and folders are answered with
    // 404, like a file that does not exist; another method on an existing file gives 405.
    const struct {
        const char* name;
        TestRequest request;
        int status;
        const char* body;
    } cases[] = {
        {"a file", TestRequest("GET", "/static/index.html"), 200, "<p>hi</p>"},
        {"a file in a sub-folder", TestRequest("GET", "/static/js/app.js"), 200, "let a;"},
        {"a link that stays inside", TestRequest("GET", "/static/inner_link.js"), 200, "let a;"},
        {"a thumbnail", TestRequest("GET", "/thumbnails/a_1.png"), 200, "PNG"},
        {"a missing thumbnail", TestRequest("GET", "/thumbnails/none.png"), 404,
         R"({"detail":"Not Found"})"},
        {"dot-dot", TestRequest("GET", "/static/../secret.txt"), 404, nullptr},
        {"encoded dot-dot", TestRequest("GET", "/static/%2e%2e/%2E%2E/secret.txt"), 404, nullptr},
        {"dot-dot below a sub-folder", TestRequest("GET", "/static/js/../../../secret.txt"), 404,
         nullptr},
        {"absolute link out", TestRequest("GET", "/static/abs_link.txt"), 404, nullptr},
        {"relative link out", TestRequest("GET", "/static/rel_link.txt"), 404, nullptr},
        {"a folder: no listing", TestRequest("GET", "/static/js"), 404, nullptr},
        {"the mount itself", TestRequest("GET", "/static/"), 404, nullptr},
        {"another method", TestRequest("POST", "/static/index.html"), 405,
         R"({"detail":"Method Not Allowed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const http::TestResponse r = send(c.request);
        EXPECT_EQ(r.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
        // Checked for each row, also those without an expected body, so a 404 that still carried
        // the file's content would fail.
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    }

    const http::TestResponse js = send(TestRequest("GET", "/static/js/app.js"));
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(js.header("X-Content-Type-Options"), "nosniff");
    // HEAD must give the status of the GET but no content.
    const http::TestResponse head = send(TestRequest("HEAD", "/static/js/app.js"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // Sends back the ETag of the first answer. The file has not changed in between, so the server
    // confirms the copy with 304 and leaves out the body; an ETag that differed between two
    // requests would give 200 here.
    const http::TestResponse again =
        send(TestRequest("GET", "/static/js/app.js").header("If-None-Match", js.header("ETag")));
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
}

}  // namespace
