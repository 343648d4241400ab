/*
 * Tests the queue of detected G-code files, from the supervisor's event through the match against
 * database rows to the records a caller reads. Matches are waited for before the queue is read. A
 * record gets the next id when it is queued and keeps it, so the ids show which detections were
 * accepted, dropped or refused. Dismissing and removing differ in whether the path may come back.
 */
#include "core/ipc_bridge/gcode_notifications.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/ipc/ipc_test_support.h"
#include "core/ipc_bridge/bridge_fixture.h"

namespace core::ipc_bridge {
namespace {

using namespace bridge_test;
using ipc_test::LogCapture;

TEST_F(BridgeTest, DetectedFilesAreMatchedAgainstTheDatabaseAndQueuedOnce) {
    std::int64_t benchy = add_file("/lib/Benchy.3mf", "3mf", "Benchy_abc.png");
    add_file("/lib/benchy.stl", "stl");
    // The key benchypla is longer than benchy and occurs in the detected name, yet this row shows
    // up neither as match nor as alternative: G-code rows are left out.
    add_file("/lib/Benchy_PLA.gcode", "gcode");
    detected("/g/Benchy_PLA_0.2mm.gcode");
    detected("/g/Benchy_PLA_0.2mm.gcode");  // queued already
    // An event with a missing or empty path queues nothing and uses no id.
    handle_supervisor_event(Json{{"evt", "gcode_detected"}});
    handle_supervisor_event(Json{{"cmd", "gcode_detected"}, {"path", ""}});
    wait_for_gcode_matches();
    Json queue = get_gcode_notifications();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].dump(), Json({{"id", 1},
                                     {"gcode_path", "/g/Benchy_PLA_0.2mm.gcode"},
                                     {"gcode_filename", "Benchy_PLA_0.2mm.gcode"},
                                     {"match_type", "library"},
                                     {"file_id", benchy},
                                     {"file_name", "Benchy.3mf"},
                                     {"file_type", "3mf"},
                                     {"thumbnail_path", "Benchy_abc.png"},
                                     {"alternatives",
                                      {{{"file_id", benchy + 1},
                                        {"file_name", "benchy.stl"},
                                        {"file_type", "stl"},
                                        {"thumbnail_path", nullptr}}}}})
                                   .dump());

    // The key mybenchyv2pla contains benchy, so the pending row now beats Benchy.3mf, which won
    // the library match before.
    std::int64_t pending = add_pending(benchy + 1);
    detected("/g/My Benchy v2_PLA.gcode");
    queue = get_gcode_notifications();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1]["id"], 2);
    EXPECT_EQ(queue[1]["match_type"], "pending");
    EXPECT_EQ(queue[1]["pending_id"], pending);
    EXPECT_EQ(queue[1]["file_name"], "benchy.stl");

    // A file without any match is queued all the same, so the user still hears of it.
    detected("/g/unrelated.gcode");
    EXPECT_EQ(get_gcode_notifications()[2]["match_type"], "none");
    EXPECT_EQ(get_gcode_notifications()[2]["id"], 3);
}

TEST_F(BridgeTest, DismissIgnoresAPathForHoursAndRemovalIsByExactPath) {
    detected("/g/a.gcode");
    detected("/g/b.gcode");
    detected("/g/c.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    // Without a second argument the path is ignored for 24 hours; with 0 the record goes but the
    // path may return at once.
    dismiss_gcode_notification(1);
    dismiss_gcode_notification(2, 0);
    dismiss_gcode_notification(2);   // gone already: nothing
    dismiss_gcode_notification(42);  // never queued: nothing
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3}));
    detected("/g/a.gcode");  // ignored for 24 hours
    detected("/g/b.gcode");  // not ignored: queued again with a new id
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3, 4}));

    // Paths are compared as they stand: neither another case nor a backslash finds the record.
    remove_gcode_notification_by_path("/G/c.gcode");
    remove_gcode_notification_by_path("/g\\c.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3, 4}));
    remove_gcode_notification_by_path("/g/c.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{4}));
    detected("/g/c.gcode");  // imported paths come back
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{4, 5}));

    // Changing the returned array must leave the queue as it was.
    Json copy = get_gcode_notifications();
    copy[0]["gcode_path"] = "changed";
    EXPECT_EQ(get_gcode_notifications()[0]["gcode_path"], "/g/b.gcode");
}

TEST_F(BridgeTest, TheQueueKeepsTheNewestTwoHundred) {
    for (int i = 1; i <= 205; ++i) {
        handle_supervisor_event(
            Json{{"evt", "gcode_detected"}, {"path", "/g/" + std::to_string(i) + ".gcode"}});
    }
    wait_for_gcode_matches();
    std::vector<std::int64_t> ids = queued_ids();
    ASSERT_EQ(ids.size(), kMaxGcodeNotifications);
    // Of 205 records the five oldest give way, so the ids run from 6 to 205.
    EXPECT_EQ(ids.front(), 6);
    EXPECT_EQ(ids.back(), 205);
}

TEST_F(BridgeTest, AMatchThatCannotOpenTheDatabaseIsLoggedAndUsesNoId) {
    LogCapture log;
    // The file has to go first, since a directory cannot be created over it.
    std::filesystem::remove(config::DB_PATH());
    std::filesystem::create_directory(config::DB_PATH());  // no database can open here
    detected("/g/a.gcode");
    EXPECT_TRUE(get_gcode_notifications().empty());
    EXPECT_EQ(log.count("ERROR ipc: on_command callback error"), 1u);
    std::filesystem::remove(config::DB_PATH());
    database::init_db();
    // The same path is accepted with id 1, so the failed match left neither a used id nor a mark
    // that the path was queued.
    detected("/g/a.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace core::ipc_bridge
