/*
 * Tests the bridge between the API process and its supervisor in both directions. Requests are
 * called as functions and read back as JSON lines from a pipe; incoming messages are handed to
 * handle_supervisor_event, and their effect is read through the getters. The bridge's state is
 * shared by the whole process, so tests reset it before and after use. Log channels and G-code
 * matching are also tested on their own objects and rows, and the notification queue with a real
 * database.
 */
#include "core/ipc_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc/ipc_test_support.h"
#include "support/data_dir.h"

namespace core::ipc_bridge {
namespace {

using ipc_test::LogCapture;
using test_support::TempFolder;

// A registered endpoint whose lines the test reads back.
class Channel {
  public:
    // Registers a connection that writes into a pipe. Build it before the first request, because a
    // request without an endpoint is not kept for later.
    Channel() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        // The connection gets no input: incoming messages are passed straight to
        // handle_supervisor_event by the tests.
        conn_ = std::make_shared<ipc::ParentConnection>(nullptr, -1, write_fd_);
        set_parent_connection(conn_);
    }
    ~Channel() {
        ::close(read_fd_);
        ::close(write_fd_);
    }
    // The lines written so far.
    std::vector<Json> lines() {
        ::close(write_fd_);
        // With the only writer closed, the reader finds end of file after the last line instead of
        // blocking. The new descriptor is there for the destructor to close. From here on the pipe
        // receives nothing, so a test reads its lines once, at the end.
        write_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ipc::LineReader reader(read_fd_);
        std::vector<Json> found;
        while (auto line = reader.next()) found.push_back(ipc::parse_line(*line).value);
        return found;
    }
    // A pipe without a reader refuses writes with EPIPE, which is how a test plays a dead parent.
    // SetUp must have ignored SIGPIPE by then, or the first write would kill the process.
    void close_reader() {
        ::close(read_fd_);
        read_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::shared_ptr<ipc::ParentConnection> conn_;
};

// Turns messages into text, one per line, so that a comparison also covers the order of members
// and a failure prints legibly.
std::string dump(const std::vector<Json>& values) {
    std::string text;
    for (const Json& value : values) text += value.dump() + "\n";
    return text;
}

// A data directory with a fresh database; the bridge back at its start.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        database::init_db();
        // Ids, queue, flags and logs live in the bridge and not in this object, so they have to be
        // put back for tests that expect ids to start at 1.
        reset_bridge_state();
    }
    void TearDown() override { reset_bridge_state(); }

    // Inserts a library row and returns its id. The directory column is /lib for any path, and a
    // null thumbnail becomes SQL NULL.
    std::int64_t add_file(const std::string& filepath, const char* file_type,
                          const char* thumbnail = nullptr) {
        return database::db_session([&](database::Connection& conn) {
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes
            // the name.
            std::string name = filepath.substr(filepath.rfind('/') + 1);
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, file_type, thumbnail_path) "
                "VALUES (?, ?, ?, ?, ?)",
                {filepath, name, "/lib", file_type,
                 thumbnail ? sqlite::Value(thumbnail) : sqlite::Value()});
            // The row id belongs to the connection that made the insert, so it is read inside the
            // same session.
            std::int64_t id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

    // Puts a library file on the list of pending prints, which a match tries before the library
    // itself. Returns the id of the pending row, not of the file.
    std::int64_t add_pending(std::int64_t file_id) {
        return database::db_session([&](database::Connection& conn) {
            conn.execute("INSERT INTO pending_prints (file_id) VALUES (?)", {file_id});
            std::int64_t id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

    // Sends the event and waits for its match, so the queue is settled when this returns. To send
    // many files at once, post the events directly and wait once.
    void detected(const std::string& path) {
        handle_supervisor_event(Json{{"evt", "gcode_detected"}, {"path", path}});
        wait_for_gcode_matches();
    }

    // Ids in the order of the queue, oldest first.
    std::vector<std::int64_t> queued_ids() {
        std::vector<std::int64_t> ids;
        for (const Json& record : get_gcode_notifications()) ids.push_back(record["id"]);
        return ids;
    }

    // Constructed before SetUp and destroyed after TearDown, so the database is never opened
    // outside the temporary folder.
    test_support::TempDataDir dir_;
};

// ---- requests

TEST_F(BridgeTest, RequestsBecomeEventsInTheirMemberOrder) {
    Channel channel;
    EXPECT_TRUE(start_scan());
    EXPECT_TRUE(start_scan("/lib/Zahnräder"));
    EXPECT_TRUE(start_scan_all(Json::array()));
    // Each entry gives one folder: the path of an object, an empty string for an object without
    // one, or the string itself. A false enabled does not drop the entry.
    EXPECT_TRUE(start_scan_all(Json::array(
        {Json{{"path", "/lib/a"}, {"enabled", false}}, Json{{"name", "no path"}}, "/lib/c"})));
    EXPECT_TRUE(cancel_scan());
    // Starting and stopping the watcher send no message of their own. Both send config_changed, so
    // together with notify_config_changed three such lines are expected.
    EXPECT_TRUE(start_watcher());
    EXPECT_TRUE(stop_watcher());
    notify_config_changed();
    send_heartbeat();
    std::vector<std::string> paths{"/lib/a/x.stl"};
    lock_watcher_paths(paths);
    // The message must hold the paths as they were at the call, so this later entry may not show
    // up in it.
    paths.push_back("changed after the call");
    // An empty list is still sent, as an empty array.
    unlock_watcher_paths({});
    EXPECT_EQ(dump(channel.lines()),
              dump({
                  Json{{"evt", "scan_request"}, {"folder", ""}},
                  Json{{"evt", "scan_request"}, {"folder", "/lib/Zahnräder"}},
                  Json{{"evt", "scan_request"}, {"folders", Json::array()}},
                  Json{{"evt", "scan_request"}, {"folders", {"/lib/a", "", "/lib/c"}}},
                  Json{{"evt", "cancel_scan"}, {"folder", ""}},
                  Json{{"evt", "config_changed"}},
                  Json{{"evt", "config_changed"}},
                  Json{{"evt", "config_changed"}},
                  Json{{"evt", "heartbeat"}},
                  Json{{"evt", "watcher_lock_paths"}, {"paths", {"/lib/a/x.stl"}}},
                  Json{{"evt", "watcher_unlock_paths"}, {"paths", Json::array()}},
              }));
}

// No Channel is built here, so the bridge has no one to send to. Scan requests report that as
// false, while the watcher calls return true regardless.
TEST_F(BridgeTest, WithoutAnEndpointScansFailAndLocksStayInProcess) {
    EXPECT_FALSE(start_scan("/lib/a"));
    EXPECT_FALSE(start_scan_all(Json::array({"/lib/a"})));
    EXPECT_FALSE(cancel_scan("/lib/a"));
    EXPECT_TRUE(start_watcher());
    EXPECT_TRUE(stop_watcher());
    lock_watcher_paths({"/x"});  // no table: nothing happens
    std::set<std::string> table;
    // Once such a function is set, locks and unlocks go to it when there is no endpoint; true
    // means lock and false means unlock.
    set_local_path_locks([&](const std::vector<std::string>& paths, bool lock) {
        for (const auto& path : paths) lock ? (void)table.insert(path) : (void)table.erase(path);
    });
    lock_watcher_paths({"/a", "/b"});
    // Unlocking a path that was never locked is harmless, and /a stays locked because it was not
    // named.
    unlock_watcher_paths({"/b", "/never locked"});
    EXPECT_EQ(table, (std::set<std::string>{"/a"}));
}

TEST_F(BridgeTest, AScanRequestOverADeadChannelReportsFailure) {
    Channel channel;
    // The endpoint is still registered, so the failure can only come from the write itself.
    channel.close_reader();
    EXPECT_FALSE(start_scan("/lib/a"));
    EXPECT_FALSE(start_scan_all(Json::array({"/lib/a"})));
    // The watcher call does not pass on the failed write.
    EXPECT_TRUE(start_watcher());
}

TEST_F(BridgeTest, GcodeFolderListFollowsTheConfiguration) {
    int lookups = 0;
    // Counts how often the default folders are looked up, so the cases can show when the lookup is
    // skipped.
    set_gcode_default_folders_source([&] {
        ++lookups;
        return Json::array({Json{{"name", "Downloads"}, {"path", "/home/u/Downloads"}}});
    });
    struct Case {
        Json config_members;
        Json folders;
        Json enabled;
        int lookups;
    };
    // When watching is off the list is empty, even with /g configured, and the defaults are not
    // looked up. When it is on, defaults come first and configured folders follow, with a repeated
    // folder kept twice. The enabled value is passed on as stored, so 0 stays 0 and does not
    // become false. Json{"..."} with one string in braces builds an array of one.
    const Case cases[] = {
        {Json::object(), Json{"/home/u/Downloads"}, true, 1},
        {Json{{"gcode_watch_enabled", false}, {"gcode_watch_folders", {"/g"}}}, Json::array(),
         false, 0},
        {Json{{"gcode_watch_enabled", 0}}, Json::array(), 0, 0},
        {Json{{"gcode_watch_folders", {"/home/u/Downloads", "/g"}}},
         Json{"/home/u/Downloads", "/home/u/Downloads", "/g"}, true, 1},
    };
    for (const Case& c : cases) {
        Json cfg = config::default_config();
        // Replaces only the members named by the case; the others keep their defaults.
        cfg.update(c.config_members);
        config::save_config(cfg);
        lookups = 0;
        // A new channel for each case, because lines() ends the use of the old one.
        Channel channel;
        send_gcode_folders_config();
        std::vector<Json> lines = channel.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(
            lines[0].dump(),
            (Json{{"evt", "set_gcode_folders"}, {"folders", c.folders}, {"enabled", c.enabled}})
                .dump());
        EXPECT_EQ(lookups, c.lookups);
    }
}

// ---- dispatch

TEST_F(BridgeTest, ScanStateStartsWithThirteenMembersAndMergesProgress) {
    // The text is compared in full since both the order of the 13 members and their starting
    // values count.
    Json initial = get_scan_progress();
    EXPECT_EQ(initial.dump(),
              "{\"running\":false,\"phase\":\"idle\",\"folder\":\"\",\"total_files\":0,"
              "\"processed\":0,\"current_file\":\"\",\"errors\":0,\"discovery_duration\":0,"
              "\"processing_duration\":0,\"queue\":[],\"queue_total\":0,\"queue_done\":0,"
              "\"perf_summary\":null}");
    // A progress message is merged member by member: the one new name makes 13 + 1 = 14, names not
    // sent keep their value, and evt itself is left out.
    handle_supervisor_event(Json{{"evt", "progress"},
                                 {"running", true},
                                 {"phase", "processing"},
                                 {"processed", 5},
                                 {"global_total_files", 40}});
    Json state = get_scan_progress();
    EXPECT_EQ(state.size(), 14u);
    EXPECT_EQ(state["processed"], 5);
    EXPECT_EQ(state["global_total_files"], 40);
    EXPECT_EQ(state["folder"], "");
    EXPECT_FALSE(state.contains("evt"));
    state["processed"] = 99;  // a copy
    EXPECT_EQ(get_scan_progress()["processed"], 5);

    // An empty evt counts as absent, so cmd names the message. Completion changes running and
    // phase but keeps the counts.
    handle_supervisor_event(Json{{"evt", ""}, {"cmd", "scan_complete"}});
    state = get_scan_progress();
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["phase"], "done");
    EXPECT_EQ(state["processed"], 5);

    // Just evt is left out of the merge, so a message named by cmd leaves that member in the
    // state.
    handle_supervisor_event(Json{{"cmd", "scan_progress"}, {"errors", 2}});
    EXPECT_EQ(get_scan_progress()["cmd"], "scan_progress");

    // The status running leaves the phase alone, while crashed puts it back to idle without
    // clearing the error count.
    handle_supervisor_event(
        Json{{"evt", "service_status"}, {"service", "scanner"}, {"status", "running"}});
    EXPECT_EQ(get_scan_progress()["phase"], "done");
    handle_supervisor_event(
        Json{{"evt", "service_status"}, {"service", "scanner"}, {"status", "crashed"}});
    EXPECT_EQ(get_scan_progress()["phase"], "idle");
    EXPECT_EQ(get_scan_progress()["errors"], 2);
}

// The steps share one bridge, so each expected value also depends on the steps before it. A
// message that does not concern the watcher shows as an unchanged flag.
TEST_F(BridgeTest, WatcherFlagFollowsStatusAndServiceStatus) {
    struct Step {
        Json message;
        bool running;
    };
    // A status counts only with the source watcher: the first step has none and the third names
    // the scanner, so both leave the flag alone. For service_status a missing status sets the
    // flag, and crashed clears it.
    const Step steps[] = {
        {Json{{"evt", "status"}, {"state", "watching"}}, false},  // no source
        {Json{{"evt", "status"}, {"state", "watching"}, {"source", "watcher"}}, true},
        {Json{{"evt", "status"}, {"state", "stopped"}, {"source", "scanner"}}, true},
        {Json{{"evt", "status"}, {"state", "stopped"}, {"source", "watcher"}}, false},
        {Json{{"evt", "service_status"}, {"service", "watcher"}}, true},  // empty status
        {Json{{"evt", "service_status"}, {"service", "watcher"}, {"status", "crashed"}}, false},
        {Json{{"evt", "service_status"}, {"service", "watcher"}, {"status", "running"}}, true},
    };
    EXPECT_FALSE(is_watcher_running());
    for (const Step& step : steps) {
        handle_supervisor_event(step.message);
        EXPECT_EQ(is_watcher_running(), step.running) << step.message.dump();
    }
}

TEST_F(BridgeTest, FiguresAndStatusesAreKeptPerProcess) {
    handle_supervisor_event(Json{{"evt", "process_metrics"},
                                 {"api", {{"ram_mb", 1.0}}},
                                 {"scanner", {{"ram_mb", 2.0}}},
                                 {"other", {{"ram_mb", 9.0}}}});
    // A value that is no object is skipped, so the scanner keeps 2.0 from the first message, and
    // the API, not named here, keeps 1.0. The name other was never taken over.
    handle_supervisor_event(
        Json{{"evt", "process_metrics"}, {"scanner", 5}, {"watcher", {{"ram_mb", 80.5}}}});
    EXPECT_EQ(get_process_metrics(), (Json{{"api", {{"ram_mb", 1.0}}},
                                           {"scanner", {{"ram_mb", 2.0}}},
                                           {"watcher", {{"ram_mb", 80.5}}}}));

    handle_supervisor_event(Json{
        {"evt", "supervisor_status"},
        {"processes", {{"api", {{"status", "running"}}}, {"scanner", {{"status", "starting"}}}}}});
    // Statuses are merged by process: the scanner's entry is replaced and the API's stays. A
    // message without processes changes nothing.
    handle_supervisor_event(
        Json{{"evt", "supervisor_status"}, {"processes", {{"scanner", {{"status", "running"}}}}}});
    handle_supervisor_event(Json{{"evt", "supervisor_status"}});
    EXPECT_EQ(get_supervisor_status(),
              (Json{{"api", {{"status", "running"}}}, {"scanner", {{"status", "running"}}}}));
    // A "processes" that is no object fails the message; the endpoint logs it.
    EXPECT_THROW(
        handle_supervisor_event(Json{{"evt", "supervisor_status"}, {"processes", nullptr}}),
        std::exception);
    // The message that threw has not damaged what was stored before it.
    EXPECT_EQ(get_supervisor_status().size(), 2u);
}

TEST_F(BridgeTest, MessagesWithoutEffectChangeNothing) {
    // Covers types that the bridge itself sends, a message with no type at all, and a type that is
    // a number; the last must not throw.
    for (const Json& message : {Json{{"cmd", "shutdown"}}, Json{{"evt", "config_changed"}},
                                Json{{"evt", "heartbeat"}}, Json{{"x", 1}}, Json{{"evt", 5}}}) {
        handle_supervisor_event(message);
    }
    EXPECT_EQ(get_scan_progress().size(), 13u);
    EXPECT_TRUE(get_process_metrics().empty());
    EXPECT_TRUE(get_log_entries("scanner").empty());
}

TEST_F(BridgeTest, RelayedLogLinesLandInTheirChannel) {
    // Everything has a default: the channel is scanner, the level info and the text empty. The
    // entry is still stored.
    handle_supervisor_event(Json{{"evt", "log"}});
    // The text is stored as sent, with its leading blanks and line break.
    handle_supervisor_event(
        Json{{"evt", "log"}, {"channel", "watcher"}, {"level", "warn"}, {"msg", "  👁 w\n"}});
    // Channel names are case-sensitive, and an unknown one drops the line instead of falling back
    // to scanner.
    handle_supervisor_event(Json{{"evt", "log"}, {"channel", "Watcher"}, {"msg", "dropped"}});
    std::vector<LogEntry> scanner = get_log_entries("scanner");
    ASSERT_EQ(scanner.size(), 1u);
    EXPECT_EQ(scanner[0].msg, "");
    EXPECT_EQ(scanner[0].level, "info");
    std::vector<LogEntry> watcher = get_log_entries("watcher");
    ASSERT_EQ(watcher.size(), 1u);
    EXPECT_EQ(watcher[0].msg, "  👁 w\n");
    EXPECT_EQ(watcher[0].level, "warn");
    EXPECT_EQ(to_json(watcher[0]).begin().key(), "id");
    EXPECT_TRUE(get_log_entries("Watcher").empty());
}

// ---- log channels

TEST(BridgeLogChannel, IdsCountPerChannelAndOtherNamesAreIgnored) {
    // This test runs without the fixture but uses the shared channels, so it resets the bridge
    // itself at both ends.
    reset_bridge_state();
    push_log("api", "one");
    push_log("server", "s");
    push_log("debug", "ignored");
    push_log("api", "two", "warn");
    std::vector<LogEntry> api = get_log_entries("api");
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0].id, 1);
    EXPECT_EQ(api[1].id, 2);
    EXPECT_EQ(api[1].level, "warn");
    // The server channel starts at 1 although api has already used that id, so an id means
    // something only together with its channel.
    EXPECT_EQ(get_log_entries("server")[0].id, 1);
    // Seconds since the Unix epoch are above this bound, while a clock counted from system start
    // would fall far below it.
    EXPECT_GT(api[0].ts, 1.7e9);
    reset_bridge_state();
}

// A reader passes the last id it has seen and gets just the newer entries, which relies on ids
// rising within the channel.
TEST(BridgeLogChannel, EntriesAfterAnIdByBisection) {
    LogChannel channel;
    for (int i = 1; i <= 5; ++i) channel.push("m" + std::to_string(i), "info");
    // The given id is excluded: 3 yields 4 and 5. The last id, or one beyond it, yields nothing,
    // and an id below the first yields all.
    const std::pair<std::int64_t, std::vector<std::int64_t>> cases[] = {
        {0, {1, 2, 3, 4, 5}}, {3, {4, 5}}, {5, {}}, {9, {}}, {-1, {1, 2, 3, 4, 5}}};
    for (const auto& [after, ids] : cases) {
        std::vector<std::int64_t> got;
        for (const LogEntry& entry : channel.entries_after(after)) got.push_back(entry.id);
        EXPECT_EQ(got, ids) << after;
    }
}

// An entry counts as its characters plus 80. After a push, the oldest entries go until the total
// is at most the cap, but the newest stays even if it alone exceeds it. The steps build on each
// other, so a changed length shifts the sums that follow.
TEST(BridgeLogChannel, SizeCountsCharactersAndTheOldestGiveWay) {
    LogChannel channel(400);
    channel.push("abc\n", "info");  // 84
    channel.push("äöü", "info");    // 83, not six bytes + 80
    EXPECT_EQ(channel.accounted_size(), 167u);
    // 167 + 233 = 400 equals the cap, and only a total above it removes entries.
    channel.push(std::string(153, 'x'), "info");  // 233: exactly 400, nothing removed
    EXPECT_EQ(channel.entries_after(0).size(), 3u);
    // 400 + 81 = 481 is too much; without the first entry's 84 it is 397.
    channel.push("y", "info");  // one character more: the oldest goes
    std::vector<LogEntry> kept = channel.entries_after(0);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].id, 2);
    EXPECT_EQ(channel.accounted_size(), 397u);
    // 397 + 160 = 557. Dropping 83 leaves 474, still above 400, so the entry of 233 goes as well
    // and 241 remain.
    channel.push(std::string(80, 'w'), "info");  // 160 more: as many as needed go
    kept = channel.entries_after(0);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, 4);
    EXPECT_EQ(channel.accounted_size(), 241u);
    // Ids 1 to 3 are gone by now. A reader that has fallen behind gets what is left, without an
    // error for the gap.
    EXPECT_EQ(channel.entries_after(1).size(), 2u);  // older than the oldest held: all
    channel.push(std::string(500, 'z'), "info");     // larger than the cap: alone, kept
    EXPECT_EQ(channel.entries_after(0).size(), 1u);
    EXPECT_EQ(channel.accounted_size(), 580u);
    // The oversized entry is the oldest now and gives way: 580 + 84 - 580 = 84. The id is 7 since
    // removed entries never free theirs.
    channel.push("next", "info");
    kept = channel.entries_after(0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].msg, "next");
    EXPECT_EQ(kept[0].id, 7);
}

// ---- name keys and matching

TEST(BridgeGcodeKeys, NameKeysOfGcodeAndLibraryFiles) {
    // Lowercasing follows Unicode but does not fold: ß is not turned into ss, the last Σ of a word
    // becomes ς, and İ gives two code points. Tab, #, comma, apostrophe and dash are not among the
    // characters removed.
    const std::pair<const char*, const char*> normalized[] = {
        {"Benchy_V2 (Copy)", "benchyv2copy"},
        {"[Test]+Part-1.final", "testpart1final"},
        {"Zahnräder", "zahnräder"},
        {"ÄÖÜ Groß", "äöü groß"},
        {"ΣΟΦΙΑΣ", "σοφιας"},
        {"İstanbul", "i̇stanbul"},
        {"a\tb#c,d'e—f", "a\tb#c,d'e—f"},
    };
    for (const auto& [input, key] : normalized) {
        std::string expected(key);
        std::erase(expected, ' ');
        EXPECT_EQ(_normalize_stem(input), expected) << input;
    }
    // The G-code ending is cut whatever its case, including the double .gcode.3mf. Part.3mf has no
    // such ending, so its letters 3mf remain in the key.
    const std::pair<const char*, const char*> gcode[] = {
        {"Benchy_PLA_0.2mm.gcode", "benchypla02mm"},
        {"PART.GCODE", "part"},
        {"Part.gcode.3mf", "part"},
        {"Part.3mf", "part3mf"},
        {".gcode", ""},
        {"My Part (rev B).gcode", "mypartrevb"},
    };
    for (const auto& [input, key] : gcode) EXPECT_EQ(_gcode_stem(input), key) << input;
    // A library name loses one extension at most: a.b.c gives ab. The dot of .hidden begins no
    // extension, folders before a backslash are dropped, and a name of underscores leaves an empty
    // key.
    const std::pair<const char*, const char*> files[] = {
        {"Benchy (2).3mf", "benchy2"},
        {"Part.gcode.3mf", "partgcode"},
        {"a.b.c", "ab"},
        {".hidden", "hidden"},
        {"name.", "name"},
        {"C:\\Models\\Gear.stl", "gear"},
        {"__.stl", ""},
        {"my-part_rev_b.stl", "mypartrevb"},
    };
    for (const auto& [input, key] : files) EXPECT_EQ(_file_stem(input), key) << input;
}

TEST(BridgeGcodeKeys, CandidateOrder) {
    // Sets just the three values the order depends on; id and thumbnail play no part in it.
    auto candidate = [](std::size_t len, Json type, std::string name) {
        return MatchCandidate{0, std::move(name), std::move(type), nullptr, len};
    };
    std::vector<MatchCandidate> list = {
        candidate(8, "stl", "b.stl"),    candidate(8, "3mf", "z.3mf"),
        candidate(10, "obj", "x.obj"),   candidate(8, "stl", "Gear.stl"),
        candidate(8, "stl", "gear.stl"), candidate(8, nullptr, "a"),
        candidate(8, "f3d", "f.f3d"),    candidate(8, "zip", "0.zip")};
    // x.obj leads through its key length of 10. Among the keys of 8, 3mf comes before stl, stl
    // before f3d, and zip and the null type come last. Equal types are ordered by the bytes of the
    // name, capitals first.
    std::stable_sort(list.begin(), list.end(), candidate_before);
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c.file_name);
    EXPECT_EQ(names, (std::vector<std::string>{"x.obj", "z.3mf", "Gear.stl", "b.stl", "gear.stl",
                                               "f.f3d", "0.zip", "a"}));
    EXPECT_EQ(file_type_priority("step"), file_type_priority("stp"));
}

TEST(BridgeGcodeMatch, PendingPrintsWinThenTheLongestLibraryKey) {
    // Rows are tried in the order given, and pla already occurs in benchypla02mm, so the longer
    // benchypla of the second row is not preferred.
    std::vector<PendingPrintRow> pending = {{7, 3, "pla.stl", "stl", nullptr},
                                            {8, 4, "benchypla.stl", "stl", "t.png"}};
    // Key lengths decide first: benchy 6, bench 5, pla 3. Within one length 3mf beats stl and obj
    // beats f3d. Row 11 would lead with benchypla02, but its path is that of the detected file.
    std::vector<LibraryRow> library = {
        {1, "Benchy.3mf", "/lib/Benchy.3mf", "3mf", "b.png"},
        {2, "benchy.stl", "/lib/benchy.stl", "stl", nullptr},
        {3, "Bench.obj", "/lib/Bench.obj", "obj", nullptr},
        {4, "PLA.stl", "/lib/PLA.stl", "stl", nullptr},
        {5, "ab.stl", "/lib/ab.stl", "stl", nullptr},
        {6, "cube_large.stl", "/lib/cube_large.stl", "stl", nullptr},
        {9, "bench.f3d", "/lib/bench.f3d", "f3d", nullptr},
        {10, "mm.stl", "/lib/mm.stl", "stl", nullptr},
        {11, "benchypla02.step", "/g/Benchy_PLA_0.2mm.gcode", "step", nullptr},
    };
    Json by_pending = match_gcode_rows("/g/Benchy_PLA_0.2mm.gcode", pending, library);
    EXPECT_EQ(by_pending.dump(), Json({{"gcode_path", "/g/Benchy_PLA_0.2mm.gcode"},
                                       {"gcode_filename", "Benchy_PLA_0.2mm.gcode"},
                                       {"match_type", "pending"},
                                       {"file_id", 3},
                                       {"file_name", "pla.stl"},
                                       {"file_type", "stl"},
                                       {"thumbnail_path", nullptr},
                                       {"alternatives", Json::array()},
                                       {"pending_id", 7}})
                                     .dump());

    // Without pending rows the library decides, and the record then has no pending_id member at
    // all, not a null one.
    Json by_library = match_gcode_rows("/g/Benchy_PLA_0.2mm.gcode", std::nullopt, library);
    EXPECT_EQ(by_library["match_type"], "library");
    EXPECT_EQ(by_library["file_name"], "Benchy.3mf");
    EXPECT_EQ(by_library["thumbnail_path"], "b.png");
    EXPECT_FALSE(by_library.contains("pending_id"));
    std::vector<std::string> alternatives;
    for (const Json& alt : by_library["alternatives"]) alternatives.push_back(alt["file_name"]);
    // The row of the G-code file itself is never proposed; the sixth is dropped.
    EXPECT_EQ(alternatives,
              (std::vector<std::string>{"benchy.stl", "Bench.obj", "bench.f3d", "PLA.stl"}));
    EXPECT_EQ(by_library["alternatives"][0].dump(),
              "{\"file_id\":2,\"file_name\":\"benchy.stl\",\"file_type\":\"stl\",\"thumbnail_"
              "path\":null}");

    // The library key must lie within the G-code key, not the other way round, so cubelarge is no
    // match for cube.
    Json none = match_gcode_rows("/g/cube.gcode", pending, library);
    EXPECT_EQ(none["match_type"], "none");
    EXPECT_EQ(none["file_id"], nullptr);
    EXPECT_TRUE(none["alternatives"].empty());
    EXPECT_EQ(match_gcode_rows("/g/.gcode", pending, library)["match_type"], "none");
}

TEST(BridgeGcodeMatch, ALibraryRowNamingTheSameFileThroughALinkIsSkipped) {
    TempFolder dir;
    test_support::write_file(dir.path() / "Gear.gcode", "G1");
    std::filesystem::create_symlink(dir.path() / "Gear.gcode", dir.path() / "gear_link.stl");
    std::vector<LibraryRow> library = {
        {1, "gear_link.stl", (dir.path() / "gear_link.stl").string(), "stl", nullptr},
        {2, "Gear.stl", (dir.path() / "Gear.stl").string(), "stl", nullptr}};
    // No file named Gear.stl is created, so matching by name does not depend on the library file
    // being there.
    Json match = match_gcode_rows((dir.path() / "Gear.gcode").string(), std::nullopt, library);
    EXPECT_EQ(match["file_id"], 2);
    EXPECT_TRUE(match["alternatives"].empty());
}

// ---- notification queue (with the database)

TEST_F(BridgeTest, DetectedFilesAreMatchedAgainstTheDatabaseAndQueuedOnce) {
    std::int64_t benchy = add_file("/lib/Benchy.3mf", "3mf", "Benchy_abc.png");
    add_file("/lib/benchy.stl", "stl");
    // Its key benchypla would beat benchy by length, but rows of type gcode are not offered as the
    // model behind a print.
    add_file("/lib/Benchy_PLA.gcode", "gcode");
    detected("/g/Benchy_PLA_0.2mm.gcode");
    detected("/g/Benchy_PLA_0.2mm.gcode");  // queued already
    // No path and an empty path are both ignored, whether the type is given as evt or as cmd. The
    // next accepted file therefore gets id 2.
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

    // The same two library rows now give another winner: benchy.stl lost to the 3mf file before,
    // but as a pending print it goes first.
    std::int64_t pending = add_pending(benchy + 1);
    detected("/g/My Benchy v2_PLA.gcode");
    queue = get_gcode_notifications();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1]["id"], 2);
    EXPECT_EQ(queue[1]["match_type"], "pending");
    EXPECT_EQ(queue[1]["pending_id"], pending);
    EXPECT_EQ(queue[1]["file_name"], "benchy.stl");

    // No match is a result too: the file is queued with type none and takes the next id.
    detected("/g/unrelated.gcode");
    EXPECT_EQ(get_gcode_notifications()[2]["match_type"], "none");
    EXPECT_EQ(get_gcode_notifications()[2]["id"], 3);
}

TEST_F(BridgeTest, DismissIgnoresAPathForHoursAndRemovalIsByExactPath) {
    detected("/g/a.gcode");
    detected("/g/b.gcode");
    detected("/g/c.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    // Record 1 goes and its path is ignored by default for 24 hours. With 0 hours record 2 goes
    // without that, so only b can be queued again below.
    dismiss_gcode_notification(1);
    dismiss_gcode_notification(2, 0);
    dismiss_gcode_notification(2);   // gone already: nothing
    dismiss_gcode_notification(42);  // never queued: nothing
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3}));
    detected("/g/a.gcode");  // ignored for 24 hours
    detected("/g/b.gcode");  // not ignored: queued again with a new id
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3, 4}));

    // The path must be identical; it is not normalised for case or for the kind of slash.
    remove_gcode_notification_by_path("/G/c.gcode");
    remove_gcode_notification_by_path("/g\\c.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3, 4}));
    remove_gcode_notification_by_path("/g/c.gcode");
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{4}));
    // Unlike a dismissal, removal by path sets no period in which the file is ignored.
    detected("/g/c.gcode");  // imported paths come back
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{4, 5}));

    // The getter returns a copy, so a caller's edits do not reach the queue.
    Json copy = get_gcode_notifications();
    copy[0]["gcode_path"] = "changed";
    EXPECT_EQ(get_gcode_notifications()[0]["gcode_path"], "/g/b.gcode");
}

TEST_F(BridgeTest, TheQueueKeepsTheNewestTwoHundred) {
    for (int i = 1; i <= 205; ++i) {
        handle_supervisor_event(
            Json{{"evt", "gcode_detected"}, {"path", "/g/" + std::to_string(i) + ".gcode"}});
    }
    // One wait for all events, so the limit is tested with matches that may pile up.
    wait_for_gcode_matches();
    std::vector<std::int64_t> ids = queued_ids();
    ASSERT_EQ(ids.size(), kMaxGcodeNotifications);
    // 205 - 200 = 5 records are dropped from the front, and the others keep their ids.
    EXPECT_EQ(ids.front(), 6);
    EXPECT_EQ(ids.back(), 205);
}

TEST_F(BridgeTest, AMatchThatCannotOpenTheDatabaseIsLoggedAndUsesNoId) {
    LogCapture log;
    // remove() makes room for a directory of the same name, and later deletes that empty directory
    // so that init_db can create the file anew.
    std::filesystem::remove(config::DB_PATH());
    std::filesystem::create_directory(config::DB_PATH());  // no database can open here
    detected("/g/a.gcode");
    EXPECT_TRUE(get_gcode_notifications().empty());
    // The error is logged once and does not reach the code that sent the event.
    EXPECT_EQ(log.count("ERROR ipc: on_command callback error"), 1u);
    std::filesystem::remove(config::DB_PATH());
    database::init_db();
    detected("/g/a.gcode");
    // Id 1 shows that the failed attempt used none, and that the path was not remembered as
    // queued.
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace core::ipc_bridge
