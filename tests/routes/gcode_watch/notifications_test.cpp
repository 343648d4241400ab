/*
 * Follows a detected G-code file from the bridge's queue to the pending list and out again through
 * dismissal. The tests call detect() to queue a notification, then read it through the route or
 * straight from the bridge, which both see the same queue. Dismissing removes the entry and can
 * also make the bridge ignore that path for some hours, so a second detect() shows which of the
 * two happened.
 */
#include <gtest/gtest.h>

#include "routes/gcode_watch/gcode_watch_fixture.h"

namespace gcode_watch_test {
namespace {

using test_support::execute;
using Notifications = GcodeWatchRoutes;

TEST_F(Notifications, PendingListsEveryMatchKindWithTheTargetType) {
    EXPECT_EQ(client().get("/api/gcode/pending").body, "[]");
    const auto cube = add_file("/lib/Cube.3mf", "3mf");
    const auto bolt = add_file("/lib/Bolt.stl", "stl");
    // This row turns Bolt's match from library into pending and supplies the pending_id in the
    // answer. It has to exist before detect(), because matching happens at detection.
    execute("INSERT INTO pending_prints (file_id, slicer_name) VALUES (?, 'S')", {bolt});
    detect("/out/Cube_PLA.gcode");
    detect("/out/Bolt_PETG.gcode");
    detect("/out/Nothing.gcode");
    const std::string c = std::to_string(cube);
    const std::string b = std::to_string(bolt);
    // The ids start at 1 because the fixture resets the bridge. Only the pending match has a
    // pending_id member, while a file without a match keeps its members with null values.
    const std::string expected =
        R"([{"id":1,"gcode_path":"/out/Cube_PLA.gcode","gcode_filename":"Cube_PLA.gcode",)"
        R"("match_type":"library","file_id":)" +
        c +
        R"(,"file_name":"Cube.3mf","file_type":"3mf","thumbnail_path":"Cube_t.png",)"
        R"("alternatives":[],"target_file_type":"3mf"},)"
        R"({"id":2,"gcode_path":"/out/Bolt_PETG.gcode","gcode_filename":"Bolt_PETG.gcode",)"
        R"("match_type":"pending","file_id":)" +
        b +
        R"(,"file_name":"Bolt.stl","file_type":"stl","thumbnail_path":"Bolt_t.png",)"
        R"("alternatives":[],"pending_id":1,"target_file_type":"stl"},)"
        R"({"id":3,"gcode_path":"/out/Nothing.gcode","gcode_filename":"Nothing.gcode",)"
        R"("match_type":"none","file_id":null,"file_name":null,"file_type":null,)"
        R"("thumbnail_path":null,"alternatives":[],"target_file_type":null}])";
    EXPECT_EQ(client().get("/api/gcode/pending").body, expected);
    EXPECT_EQ(client().get("/api/gcode/pending").body, expected);  // the queue stays as it was
}

TEST_F(Notifications, DismissRemovesAndIgnoresForTheGivenHours) {
    struct Case {
        const char* name;
        std::string body;  // {} is filled with the notification's id
        int status;
        bool detected_again;
    };
    // Zero or negative hours remove the notification without ignoring the path. A float such as
    // 2.0 counts as an integer, while 1.5 is refused in the next test.
    const Case cases[] = {
        {"default 24 hours", R"({"notification_id": %})", 200, false},
        {"no ignoring", R"({"notification_id": %, "ignore_hours": 0})", 200, true},
        {"negative hours", R"({"notification_id": %, "ignore_hours": -3})", 200, true},
        {"whole number as float", R"({"notification_id": %, "ignore_hours": 2.0})", 200, false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        // Each case needs its own path, since a path ignored by an earlier case would not be
        // queued again.
        const std::string path = "/out/case" + std::to_string(++serial) + ".gcode";
        detect(path);
        const Json queued = core::ipc_bridge::get_gcode_notifications();
        // The queue was empty before this detection, so the last entry is the one just added.
        const std::string id = std::to_string(queued.back()["id"].get<int>());
        std::string body = c.body;
        body.replace(body.find('%'), 1, id);
        const auto answer = client().post("/api/gcode/dismiss", body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, R"({"success":true})") << c.name;
        EXPECT_EQ(core::ipc_bridge::get_gcode_notifications().size(), 0u) << c.name;
        detect(path);
        const Json again = core::ipc_bridge::get_gcode_notifications();
        EXPECT_EQ(again.size(), c.detected_again ? 1u : 0u) << c.name;
        if (!again.empty()) {
            // A new detection gets a new id, even for the same path.
            EXPECT_NE(again[0]["id"].get<int>(), std::stoi(id)) << c.name;
            // Empties the queue for the next case, whose size check expects 0. Zero hours leave
            // nothing ignored.
            core::ipc_bridge::dismiss_gcode_notification(again[0]["id"].get<int>(), 0);
        }
    }
}

TEST_F(Notifications, DismissBodiesThatDoNotFitChangeNothing) {
    detect("/out/keep.gcode");
    // The first body names the queued notification, so accepting it would show up as an empty
    // queue below.
    for (const char* body : {R"({"notification_id": 1, "ignore_hours": 1.5})", "{}",
                             R"({"notification_id": "x"})", R"({"notification_id": 1.5})"}) {
        EXPECT_EQ(client().post("/api/gcode/dismiss", body).status, 422) << body;
    }
    EXPECT_EQ(core::ipc_bridge::get_gcode_notifications().size(), 1u);
    // An unknown id is no error: the answer is the same success, and the queued entry stays.
    EXPECT_EQ(client().post("/api/gcode/dismiss", R"({"notification_id": 99})").body,
              R"({"success":true})");
    EXPECT_EQ(core::ipc_bridge::get_gcode_notifications().size(), 1u);
}

}  // namespace
}  // namespace gcode_watch_test
