// Byte ranges of file answers: one satisfiable range answers 206 with its
// bytes and Content-Range, a range beyond the end 416, anything else the
// whole file with 200.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/router.h"
#include "http/test_client.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Sends Range and If-Range headers through an in-memory client to a route that answers with one
// file, and compares status, body and Content-Range. The fixture writes the file, builds a router
// over it and then a client over that router, so a request runs without a socket. The digits fill
// offsets 0 to 9 and the letters 10 to 19, so a wrong offset shows in the body at once.
constexpr const char* kContent = "0123456789abcdefghij";  // 20 bytes

http::Router file_router(const fs::path& file) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before a request can read them.
    std::ofstream(file, std::ios::binary) << kContent;
    http::Router router;
    router.get("/api/file", [file](http::Request&) { return http::Response::file(file); });
    return router;
}

class ByteRanges : public ::testing::Test {
  protected:
    http::TestResponse get(const std::string& target, const std::string& range,
                           const std::string& if_range = "") const {
        http::TestRequest request("GET", target);
        // An empty argument leaves the header out altogether, which is how the tests ask for the
        // plain file.
        if (!range.empty()) request.header("Range", range);
        if (!if_range.empty()) request.header("If-Range", if_range);
        return client_.request(request);
    }

    // Members initialise in this order: the router needs the folder's path and the client needs
    // the router.
    test_support::TempFolder folder_;
    http::Router router_ = file_router(folder_.path() / "part.stl");
    http::TestClient client_{router_};
};

TEST_F(ByteRanges, AnswerThePartAskedFor) {
    const struct {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    } cases[] = {
        {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
        {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
        {"bytes=-3", 206, "hij", "bytes 17-19/20"},
        {"bytes=-50", 206, kContent, "bytes 0-19/20"},
        {"bytes=10-100", 206, "abcdefghij", "bytes 10-19/20"},
        {"bytes=19-19", 206, "j", "bytes 19-19/20"},
        {"BYTES=2-3", 206, "23", "bytes 2-3/20"},
        {"bytes=20-", 416, "", "bytes */20"},
        {"bytes=25-30", 416, "", "bytes */20"},
        {"bytes=-0", 416, "", "bytes */20"},
        {"bytes=5-2", 200, kContent, ""},
        {"bytes=0-1,4-5", 200, kContent, ""},
        {"items=0-1", 200, kContent, ""},
        {"bytes=a-b", 200, kContent, ""},
        {"", 200, kContent, ""},
    };
    // A suffix range counts from the end: "bytes=-3" starts at 20 - 3 = 17, while "bytes=-50" is
    // longer than the file and starts at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const http::TestResponse r = get("/api/file", c.range);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
    }
}

TEST_F(ByteRanges, IfRangeThatNoLongerNamesTheFileGetsTheWholeFile) {
    // The tag comes from a real answer, so the test holds however it is computed.
    const std::string etag = get("/api/file", "").header("ETag");
    EXPECT_EQ(get("/api/file", "bytes=0-1", etag).status, 206);
    const http::TestResponse changed = get("/api/file", "bytes=0-1", "\"other\"");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, kContent);
}

}  // namespace
