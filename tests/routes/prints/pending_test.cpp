/*
 * Exercises the queue of pending prints through its HTTP routes, from the request to the stored
 * row and back. Files are registered straight in the database, entries are then posted, listed and
 * deleted through the in-memory client. The second test goes behind the routes to build states
 * they would refuse, such as an entry whose file is unknown, and checks that listing still copes.
 */
#include <gtest/gtest.h>

#include "routes/prints/prints_fixture.h"

namespace prints_test {
namespace {

using Pending = PrintsRoutes;

TEST_F(Pending, CreateListDelete) {
    // This inserts a library row and creates no file on disk. The third argument is the thumbnail
    // path that the listing must later return as thumbnail_path.
    const std::int64_t file_id = add_file(dir_.root() / "part.3mf", "3mf", "part.png");
    EXPECT_EQ(client_.get("/api/prints/pending").body, "[]");
    // An absent, zero or null file_id counts as missing and gives 400 with a message. A value of
    // the wrong type, such as the string "x" or a null slicer_name below, is turned down with 422
    // instead.
    for (const char* body : {"{}", R"({"file_id": 0})", R"({"file_id": null})"}) {
        const auto answer = client_.post("/api/prints/pending", body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.json()["detail"], "file_id required") << body;
    }
    EXPECT_EQ(client_.post("/api/prints/pending", R"({"file_id": "x"})").status, 422);
    EXPECT_EQ(client_.post("/api/prints/pending", R"({"file_id": 1, "slicer_name": null})").status,
              422);

    const std::string body = R"({"file_id": )" + std::to_string(file_id) + "}";
    const Json first = client_.post("/api/prints/pending", body).json();
    const Json second =
        client_
            .post("/api/prints/pending", R"({"file_id": )" + std::to_string(file_id) +
                                             R"(, "slicer_name": "Orca", "thumb_url": "/t"})")
            .json();
    // The id is compared with itself, so this pins the members of the answer and not the number
    // given out.
    EXPECT_EQ(first, Json({{"id", first["id"]}, {"file_id", file_id}}));
    EXPECT_NE(first["id"], second["id"]);

    const Json listed = client_.get("/api/prints/pending").json();
    ASSERT_EQ(listed.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& item : listed[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "file_id", "slicer_name", "gcode_path",
                                              "metadata_json", "thumb_url", "created_at",
                                              "filename", "thumbnail_path"}));
    // The newest entry comes first, so the second post is at index 0. The first one, at index 1,
    // was posted with file_id alone and shows the defaults.
    EXPECT_EQ(listed[0]["id"], second["id"]);
    EXPECT_EQ(listed[0]["slicer_name"], "Orca");
    EXPECT_EQ(listed[1]["slicer_name"], "");
    EXPECT_EQ(listed[1]["gcode_path"], "");
    EXPECT_EQ(listed[1]["metadata_json"], "{}");
    EXPECT_EQ(listed[1]["filename"], "part.3mf");
    EXPECT_EQ(listed[1]["thumbnail_path"], "part.png");

    const std::string pending_id = std::to_string(first["id"].get<int>());
    EXPECT_EQ(client_.del("/api/prints/pending/" + pending_id).body,
              R"({"deleted":)" + pending_id + "}");
    // Deleting an unknown id is no error and echoes the id. The count of 1 afterwards shows that
    // only the first entry went.
    EXPECT_EQ(client_.del("/api/prints/pending/999").body, R"({"deleted":999})");
    EXPECT_EQ(client_.get("/api/prints/pending").json().size(), 1u);
}

TEST_F(Pending, FilesThatAreGoneOrUnknown) {
    const std::int64_t file_id = add_file(dir_.root() / "part.3mf");
    client_.post("/api/prints/pending", R"({"file_id": )" + std::to_string(file_id) + "}");
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("PRAGMA foreign_keys=OFF");
        conn.execute("INSERT INTO pending_prints (file_id) VALUES (4242)");
        conn.commit();
        conn.execute("PRAGMA foreign_keys=ON");  // sessions hand their connection on
    });
    const Json listed = client_.get("/api/prints/pending").json();
    ASSERT_EQ(listed.size(), 2u);
    // The orphan is picked by its file_id, so the test doesn't depend on the order of the two
    // entries.
    const Json& orphan = listed[0]["file_id"] == 4242 ? listed[0] : listed[1];
    EXPECT_TRUE(orphan["filename"].is_null());
    EXPECT_TRUE(orphan["thumbnail_path"].is_null());

    // Capturing stderr keeps whatever the failing request logs out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_.post("/api/prints/pending", R"({"file_id": 777})").status, 500);
    testing::internal::GetCapturedStderr();
    // Deleting the library row must take its pending entry along. The entry for 4242 stays, which
    // leaves 1.
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("DELETE FROM stl_files WHERE id = ?", {file_id});
        conn.commit();
    });
    EXPECT_EQ(client_.get("/api/prints/pending").json().size(), 1u);  // removed with its file
}

}  // namespace
}  // namespace prints_test
