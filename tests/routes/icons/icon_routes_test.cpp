/*
 * Tests the icon routes against a small HTTP server on the loopback address. A test sets what that
 * server answers, calls a route through the client, and then looks at the route's answer, the
 * server's record of requests, the categories table and the icon cache folder. The configured base
 * address links the two sides: the fixture writes the server's address into the config and reloads
 * it before a test body runs. The first two tests need none of this, as they call the content
 * check and the percent encoding directly.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "routes/database_routes.h"
#include "routes/icons.h"
#include "routes/icons/icon_search.h"
#include "routes/icons/svg_safety.h"
#include "support/free_port.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::query_value;

TEST(UnsafeContent, FindsScriptsHandlersAndScriptAddresses) {
    struct Case {
        const char* text;
        bool unsafe;
    };
    const std::vector<Case> cases = {
        {"<svg><path d='M0 0'/></svg>", false},
        {"<svg><SCRIPT>alert(1)</SCRIPT></svg>", true},
        {"<svg onLoad=\"x()\">", true},
        {"<svg onload =\"x()\">", true},
        {"<svg onclick\n=\"x()\">", true},
        {"<a href=\"JavaScript:alert(1)\">", true},
        {"<text>on = off</text>", false},  // no letters after "on"
        {"<text>one two</text>", false},   // no "=" after the letters
        {"<g id=\"icon\" data-on1=\"x\"/>", false},
        {"<g iconon=\"x\"/>", true},  // "on" with letters and "=", wherever it stands
    };
    for (const Case& c : cases)
        EXPECT_EQ(routes::icons::has_unsafe_content(c.text), c.unsafe) << c.text;
    // A text of 50001 characters with "on" only at its very end, where neither letters nor "="
    // follow, must still come out as false.
    EXPECT_FALSE(routes::icons::has_unsafe_content(std::string(50000, 'o') + "n"));
}

TEST(PercentEncode, KeepsOnlyUnreservedCharactersAndSlash) {
    EXPECT_EQ(routes::icons::percent_encode("a b&c/d_e.f-g~h"), "a%20b%26c/d_e.f-g~h");
    // The encoding works on UTF-8 bytes, so the one letter ä, stored as C3 A4, becomes two
    // escapes.
    EXPECT_EQ(routes::icons::percent_encode("ä?"), "%C3%A4%3F");
}

// A stand-in for the icon service on the loopback address.
class FakeIconService {
  public:
    FakeIconService() {
        server_.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(search_answer_, "application/json");
        });
        // Neither this path nor the redirect below is recorded, so requests() lists only the
        // searches and pictures that were really served.
        server_.Get("/down/search",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server_.Get("/mdi/home.svg", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(picture_, "image/svg+xml");
        });
        server_.Get("/mdi/moved.svg", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/mdi/home.svg", 301);
        });
        // The port is bound before the thread starts, so base() is right as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeIconService() {
        // A stop before the accept loop runs would be lost.
        while (!server_.is_running()) std::this_thread::yield();
        // Stopping makes listen_after_bind() return, and the thread must be joined before it is
        // destroyed, or the program would terminate.
        server_.stop();
        thread_.join();
    }

    // The closing slash belongs to the base: the routes append "search" or "ab/cd.svg" straight to
    // it.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    void answer_search(std::string json) { search_answer_ = std::move(json); }
    void serve_picture(std::string svg) { picture_ = std::move(svg); }
    // Returns a copy made under the lock, because the server handles requests on other threads
    // than the test's.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        // The target is the raw request line's address, still percent-encoded, so a test can check
        // the encoding that was sent.
        requests_.push_back(req.target + " " + req.get_header_value("User-Agent"));
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string search_answer_ = R"({"icons": []})";
    std::string picture_ = "<svg/>";
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

class IconRoutes : public test_support::RoutesOnDatabase {
  protected:
    // A member is constructed before this body runs, so the service already has its port when its
    // address goes into the config.
    IconRoutes() : RoutesOnDatabase(routes::icons::add_routes) { use_service(service.base()); }

    // The reload makes the new address count for the next request, which lets a test switch to
    // another service midway.
    void use_service(const std::string& base) const {
        _dir.write_config(Json{{"iconify_prefix", base}}.dump());
        core::config::reload_config();
    }
    http::TestResponse save(std::int64_t id, const std::string& url) const {
        return client().post("/api/icons/" + std::to_string(id), Json{{"svg_url", url}}.dump());
    }
    // MAX(id) finds the row just inserted, since SQLite gives a new row an id above the largest
    // one present.
    std::int64_t category() const {
        test_support::execute("INSERT INTO categories (name) VALUES (?)", {"Testkategorie"});
        return query_value("SELECT MAX(id) FROM categories").as_int();
    }
    std::string icon_column(std::int64_t id) const {
        return query_value("SELECT icon FROM categories WHERE id=?", {id}).as_text();
    }
    fs::path cached(std::int64_t id) const {
        return core::config::ICON_CACHE_DIR() / (std::to_string(id) + ".svg");
    }

    FakeIconService service;
};

TEST_F(IconRoutes, SearchPassesTheQueryOnAndSplitsTheIdentifiers) {
    // "ef" has no colon and is dropped, while "ab:cd:ef" is split at its first colon only.
    service.answer_search(R"({"icons": ["ab:cd", "ef", "ab:cd:ef"]})");
    // The query decodes to " a b&c/d ", is trimmed and then encoded again for the service. The
    // limit is held between 1 and 30: 0 becomes 1, 31 becomes 30, and a request without one asks
    // for 10.
    const http::TestResponse r = client().get("/api/icons/search?q=%20a%20b%26c/d%20&limit=0");
    ASSERT_EQ(r.status, 200);
    const std::string base = service.base();
    EXPECT_EQ(r.json(), (Json{{"icons",
                               {{{"id", "ab:cd"},
                                 {"prefix", "ab"},
                                 {"name", "cd"},
                                 {"svg_url", base + "ab/cd.svg?height=64"}},
                                {{"id", "ab:cd:ef"},
                                 {"prefix", "ab"},
                                 {"name", "cd:ef"},
                                 {"svg_url", base + "ab/cd:ef.svg?height=64"}}}}}));
    client().get("/api/icons/search?q=x&limit=31");
    client().get("/api/icons/search?q=x");
    EXPECT_EQ(service.requests(),
              (std::vector<std::string>{"/search?query=a%20b%26c/d&limit=1 Brimlow/1.0",
                                        "/search?query=x&limit=30 Brimlow/1.0",
                                        "/search?query=x&limit=10 Brimlow/1.0"}));
}

TEST_F(IconRoutes, SearchAsksNothingForBlankOrLongQueries) {
    EXPECT_EQ(client().get("/api/icons/search?q=%20%20").body, R"({"icons":[]})");
    // 101 characters is one too many, while the 100 below still go out. A refused query gets an
    // empty list without the "error" key that marks a failed service.
    EXPECT_EQ(client().get("/api/icons/search?q=" + std::string(101, 'x')).body, R"({"icons":[]})");
    EXPECT_TRUE(service.requests().empty());
    client().get("/api/icons/search?q=" + std::string(100, 'x'));
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(IconRoutes, SearchTellsWhenTheServiceCannotBeUsed) {
    const std::string offline = R"({"icons":[],"error":"offline"})";
    // An answer that cannot be parsed counts as offline, be it for its syntax or, as in the next
    // case, for a byte that is not valid UTF-8.
    service.answer_search("not json");
    EXPECT_EQ(client().get("/api/icons/search?q=x").body, offline);
    service.answer_search("{\"icons\": [\"a:\xff\"]}");
    EXPECT_EQ(client().get("/api/icons/search?q=x").body, offline);
    // Valid JSON of another shape gives an empty list without an error. Inside a list, entries
    // that are not strings are skipped one by one and the rest is kept.
    service.answer_search(R"({"other": 1})");
    EXPECT_EQ(client().get("/api/icons/search?q=x").body, R"({"icons":[]})");
    service.answer_search(R"({"icons": "ab:cd"})");
    EXPECT_EQ(client().get("/api/icons/search?q=x").body, R"({"icons":[]})");
    service.answer_search(R"({"icons": [1, null, {"id": "x:y"}, "ab:cd"]})");
    const Json kept = client().get("/api/icons/search?q=x").json()["icons"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["id"], "ab:cd");
    use_service(service.base() + "down/");
    EXPECT_EQ(client().get("/api/icons/search?q=x").body, offline);
    // Nothing listens on this port, so the connection itself fails, whereas the case before got a
    // 404 from a running server.
    use_service("http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/");
    EXPECT_EQ(client().get("/api/icons/search?q=x").body, offline);
}

TEST_F(IconRoutes, SavesAPictureAndServesItUnderALockedDownPolicy) {
    const std::int64_t id = category();
    // The byte FF is not valid UTF-8. It is replaced by U+FFFD before the picture is stored, so
    // the file and the served body hold the three bytes EF BF BD in its place.
    service.serve_picture("<svg>\xff</svg>");
    const http::TestResponse r = save(id, "  " + service.base() + "mdi/home.svg?height=64 ");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"icon":"cached:)" + std::to_string(id) + "\"}");
    EXPECT_EQ(icon_column(id), "cached:" + std::to_string(id));
    const std::string stored = "<svg>\xEF\xBF\xBD</svg>";
    EXPECT_EQ(test_support::read_file(cached(id)), stored);

    const http::TestResponse served = client().get("/api/icons/" + std::to_string(id) + ".svg");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, stored);
    EXPECT_EQ(served.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(served.header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(served.header("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(client().get("/api/icons/999.svg").json()["detail"], "Icon nicht gefunden");
}

TEST_F(IconRoutes, RefusesWhatItMustNotStore) {
    const std::int64_t id = category();
    const std::string base = service.base();
    struct Case {
        const char* name;
        std::int64_t id;
        std::string url;
        std::string picture;
        int status;
        std::string detail;
    };
    // The first case names the missing category 999 and still gets 400, so the address is checked
    // before the category. The second begins with the right host and port but lacks the slash
    // after them, which shows that the slash is part of the comparison.
    const std::vector<Case> cases = {
        {"another host", 999, "http://example.org/mdi/home.svg", "<svg/>", 400,
         "Nur Iconify-URLs erlaubt"},
        {"base without its slash", id, base.substr(0, base.size() - 1) + "x/home.svg", "<svg/>",
         400, "Nur Iconify-URLs erlaubt"},
        {"no category", 999, base + "mdi/home.svg", "<svg/>", 404, "Kategorie nicht gefunden"},
        {"redirect", id, base + "mdi/moved.svg", "<svg/>", 502,
         "Icon konnte nicht heruntergeladen werden"},
        {"missing picture", id, base + "mdi/none.svg", "<svg/>", 502,
         "Icon konnte nicht heruntergeladen werden"},
        {"50001 bytes", id, base + "mdi/home.svg", std::string(50001, ' '), 400,
         "SVG zu gross (max 50 KB)"},
        {"onLoad", id, base + "mdi/home.svg", "<svg onLoad=\"x()\"/>", 400,
         "SVG enthaelt unsichere Inhalte"},
        {"script", id, base + "mdi/home.svg", "<svg><SCRIPT>x()</SCRIPT></svg>", 400,
         "SVG enthaelt unsichere Inhalte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.serve_picture(c.picture);
        const http::TestResponse r = save(c.id, c.url);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json()["detail"], c.detail);
        EXPECT_FALSE(fs::exists(cached(id)));
        EXPECT_NE(icon_column(id).substr(0, 7), "cached:");
    }
    // The number also proves two things about the earlier cases: a followed redirect would have
    // added a request for home.svg, and so would a download started before the category was looked
    // up.
    EXPECT_EQ(service.requests().size(), 3u);  // the three pictures that came
    // The limit is inclusive: 50000 bytes are stored, one more was refused above.
    service.serve_picture(std::string(50000, ' '));
    EXPECT_EQ(save(id, base + "mdi/home.svg").status, 200);
    EXPECT_EQ(fs::file_size(cached(id)), 50000u);
}

}  // namespace
