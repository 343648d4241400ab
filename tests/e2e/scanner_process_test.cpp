// brimlow-scanner as a whole process, driven over its standard streams the
// way brimlow-core drives it: real renderers, a real database and thumbnail
// folder in a temporary data directory, real model files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "e2e/child_run.h"
#include "e2e/library_data.h"
#include "e2e/scan_events.h"
#include "support/place_program.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::place_program;
using Lines = std::vector<std::string>;

const fs::path kRealData = fs::path(BRIMLOW_TEST_DATA) / "real";

// A data directory and a folder for libraries, both temporary.
class ScannerFixture : public testing::Test {
  protected:
    // This and the next function only build paths; the tests create the library folders themselves
    // before they scan them.
    fs::path data() const { return temp_.path() / "data"; }
    fs::path library(const std::string& name) const { return temp_.path() / "library" / name; }

    // Tests rely on the order of these entries: they replace env[0] to change the data directory
    // and env[1] to change BRIMLOW_IPC_CHILD, and they append arguments behind the program in
    // argv. A new variable therefore belongs at the end.
    ChildOptions scanner_options(fs::path program = app_dir() / "brimlow-scanner") const {
        return {.argv = {program.string()},
                .env = {{"BRIMLOW_DATA_DIR", data().string()}, {"BRIMLOW_IPC_CHILD", "1"}}};
    }

    std::map<std::string, FileRow> rows_under(const fs::path& folder) const {
        // The namespace must be written out, because inside the class the plain name finds this
        // member and hides the free function.
        return e2e::rows_under(data(), folder);
    }

    test_support::TempFolder temp_;
};

std::vector<std::string> log_messages(ChildRun& run) {
    std::vector<std::string> messages;
    // An event without "msg" adds an empty text, so positions in the list still follow the order
    // of the log events and tests can compare them.
    for (const Json& event : run.events_named("log")) messages.push_back(event.value("msg", ""));
    return messages;
}

bool has_log(ChildRun& run, const std::string& msg) {
    const auto messages = log_messages(run);
    // Compares whole messages, leading spaces included, so a part of a message does not match.
    return std::find(messages.begin(), messages.end(), msg) != messages.end();
}

// Every line of standard output is a channel event: a JSON object with "evt".
void expect_only_channel_lines(ChildRun& run) {
    for (const std::string& line : run.output_lines()) {
        // With exceptions turned off, a line that is no JSON becomes a discarded value. That is
        // not an object, so the check below fails and shows the line instead of ending the test
        // with an exception.
        Json event = Json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("evt")) << line;
    }
}

void expect_clean_exit(ChildRun& run) {
    // The wait comes first so that both streams are examined after the process has ended, when its
    // closing line and last events have been written.
    EXPECT_EQ(run.wait_exit(), 0) << run.error_text();
    EXPECT_NE(run.error_text().find("Scanner process exiting.\n"), std::string::npos)
        << run.error_text();
    expect_only_channel_lines(run);
}

void expect_progress_form(const Json& progress) {
    // Stops here on an event that is too small, since the checks below read its first and last
    // key. They test the order in which the scanner wrote the keys, which works because the JSON
    // type keeps that order.
    ASSERT_GE(progress.size(), 3u) << progress.dump();
    EXPECT_FALSE(progress.contains("perf_summary")) << progress.dump();
    EXPECT_EQ(progress.items().begin().key(), "running") << progress.dump();
    EXPECT_EQ(std::prev(progress.end()).key(), "evt") << progress.dump();
}

// Waits until `runs` runs have ended and returns the last "progress" before
// the last "scan_complete" (null at the deadline).
Json wait_for_run_end(ChildRun& run, std::size_t runs = 1) {
    Json end;
    run.wait_for([&](const std::vector<Json>& events) {
        // Nothing is stored until enough runs have completed, so a wait that times out leaves
        // `end` null.
        if (static_cast<std::size_t>(
                std::count_if(events.begin(), events.end(), is_scan_complete)) < runs) {
            return false;
        }
        std::size_t seen = 0;
        for (const Json& event : events) {
            // Keeps the newest progress until the wanted scan_complete stops the loop. For
            // progress A, complete, progress B, complete, asking for 2 runs gives B; without B it
            // gives A, as two short runs may share one progress.
            if (is_progress(event)) end = event;
            if (is_scan_complete(event) && ++seen == runs) break;
        }
        return true;
    });
    return end;
}

// Follows one scan from "ready" to shutdown and compares three views of it: the rows in the
// database, the files on disk and the events. The folder name holds a dash, an umlaut and Japanese
// characters, so its path must survive the command, the database and the events unchanged.
TEST_F(ScannerFixture, AScanOfANonAsciiFolderFillsTheDatabaseAndReportsItsCourse) {
    const fs::path folder = library("Modelle – Zahnräder 日本");
    copy_folder(kRealData, folder);
    ChildRun run(scanner_options());
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
    // Compares the whole object, so an additional field or an event ahead of "ready" fails as
    // well.
    EXPECT_EQ(run.events().front(), (Json{{"evt", "ready"}, {"pid", run.pid()}}));

    run.send(Json{{"cmd", "scan"}, {"folder", folder.string()}});
    const Json last = wait_for_run_end(run);
    ASSERT_FALSE(last.is_null()) << run.error_text();

    const auto rows = rows_under(folder);
    std::set<std::string> indexed;
    for (const auto& [path, row] : rows) indexed.insert(path);
    // Equality of the sets works both ways: no model file may be missing from the database, and no
    // other file may have a row.
    EXPECT_EQ(indexed, model_files(folder));
    for (const auto& [path, row] : rows) {
        EXPECT_EQ(row.file_hash.size(), 32u) << path;
        const std::string type = fs::path(path).extension().string();
        // Triangles and a thumbnail are demanded of STL and OBJ files alone. Other types may lack
        // them, but a thumbnail that a row names must exist for any type.
        if (type == ".stl" || type == ".obj") {
            EXPECT_GT(row.triangle_count, 0) << path;
            EXPECT_FALSE(row.thumbnail_path.empty()) << path;
        }
        if (!row.thumbnail_path.empty()) {
            EXPECT_TRUE(fs::is_regular_file(data() / "thumbnails" / row.thumbnail_path))
                << row.thumbnail_path;
        }
    }

    const auto progress = run.events_named("progress");
    ASSERT_FALSE(progress.empty());
    for (const Json& event : progress) expect_progress_form(event);
    EXPECT_EQ(last.value("phase", ""), "idle") << last.dump();
    EXPECT_EQ(last.value("folder", ""), folder.string()) << last.dump();
    // The fallback of -1 can never equal a file count, so a missing field fails too.
    EXPECT_EQ(last.value("processed", -1), static_cast<int>(indexed.size())) << last.dump();

    const auto logs = run.events_named("log");
    ASSERT_FALSE(logs.empty());
    for (const Json& event : logs) {
        EXPECT_EQ(event.value("channel", ""), "scanner") << event.dump();
        EXPECT_EQ(event.value("level", ""), "info") << event.dump();
    }
    const auto messages = log_messages(run);
    const auto queued =
        std::find(messages.begin(), messages.end(), "  📋 Queued for scan: " + folder.string());
    const auto started =
        std::find(messages.begin(), messages.end(), "  Scan gestartet: " + folder.string());
    // This check also gives the next one its force: once `started` is known to be found, a missing
    // "Queued" message would leave `queued` at the end of the list, which is not before `started`.
    EXPECT_NE(started, messages.end());
    EXPECT_LT(queued, started);

    run.send(Json{{"cmd", "shutdown"}});
    expect_clean_exit(run);
    expect_one_scan_complete_per_run(run.events(), 1);
}

TEST_F(ScannerFixture, EveryRunReachesTheApiHoweverShortAlsoAnUnchangedRescan) {
    const fs::path folder = library("klein");
    fs::create_directories(folder);
    fs::copy(kRealData / "box.stl", folder / "box.stl");
    ChildRun run(scanner_options());
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();

    // The events of earlier runs stay in the list, so the wait needs the total so far: the second
    // pass waits for the second scan_complete and cannot be satisfied by the first. The file is
    // unchanged by then, yet it must still count as processed.
    for (std::size_t runs = 1; runs <= 2; ++runs) {
        run.send(Json{{"cmd", "scan"}, {"folder", folder.string()}});
        const Json last = wait_for_run_end(run, runs);
        ASSERT_FALSE(last.is_null()) << "run " << runs << " never reported its end\n"
                                     << run.error_text();
        EXPECT_EQ(last.value("phase", ""), "idle") << last.dump();
        EXPECT_EQ(last.value("processed", -1), 1) << last.dump();
        // A missing field falls back to null and fails in the same way as a null value.
        EXPECT_FALSE(last.value("finished_at", Json()).is_null()) << last.dump();
    }

    run.send(Json{{"cmd", "shutdown"}});
    expect_clean_exit(run);
    expect_one_scan_complete_per_run(run.events(), 2);
    // The second scan must find the existing row again and not add another for the same file.
    EXPECT_EQ(rows_under(folder).size(), 1u);
}

TEST_F(ScannerFixture, SeveralFoldersOfOneCommandAreOneRun) {
    const fs::path first = library("erste");
    const fs::path second = library("zweite");
    fs::create_directories(first);
    fs::create_directories(second);
    for (const char* name : {"box.stl", "pyramid.stl"}) fs::copy(kRealData / name, first / name);
    for (const char* name : {"torus.stl", "hex_nut.obj"}) fs::copy(kRealData / name, second / name);
    ChildRun run(scanner_options());
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();

    // The empty entry between the two folders must be dropped: three entries go in, but the queue
    // total below is 2. The two files in each folder add up to 4 in "global_processed".
    run.send(Json{{"cmd", "scan"}, {"folders", {first.string(), "", second.string()}}});
    const Json last = wait_for_run_end(run);
    ASSERT_FALSE(last.is_null()) << run.error_text();

    EXPECT_EQ(rows_under(first).size(), 2u);
    EXPECT_EQ(rows_under(second).size(), 2u);
    EXPECT_EQ(last.value("queue_total", -1), 2) << last.dump();
    EXPECT_EQ(last.value("queue_done", -1), 2) << last.dump();
    EXPECT_EQ(last.value("global_processed", -1), 4) << last.dump();
    EXPECT_TRUE(has_log(run, "  Scan gestartet: 2 Ordner"));

    run.send(Json{{"cmd", "shutdown"}});
    expect_clean_exit(run);
    expect_one_scan_complete_per_run(run.events(), 1);  // one, after both folders
}

TEST_F(ScannerFixture, CancelOfAScanStopsItAndRemovesTheFolderFromTheLibrary) {
    const fs::path folder = library("Abbruch");
    // Six copies of the data give the scan more work than one folder would, in separate subfolders
    // so that equal file names do not collide.
    for (int copy = 0; copy < 6; ++copy) copy_folder(kRealData, folder / std::to_string(copy));
    ChildRun run(scanner_options());
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();

    // The cancel follows right behind the scan: the scan is queued or running
    // when it arrives, however fast the machine is.
    run.send_line(Json{{"cmd", "scan"}, {"folder", folder.string()}}.dump() + "\n" +
                  Json{{"cmd", "cancel"}, {"folder", folder.string()}}.dump());
    // The condition ignores the events it is handed and reads the log through `run`, because it
    // looks for one exact message.
    ASSERT_TRUE(run.wait_for([&](const std::vector<Json>&) {
        return has_log(run, "  Scan abgebrochen: " + folder.string());
    })) << run.error_text();
    // A cancelled run must also report its end with a scan_complete, like one that ran through.
    ASSERT_FALSE(wait_for_run_end(run).is_null()) << run.error_text();

    EXPECT_TRUE(rows_under(folder).empty());
    // is_empty throws for a path that does not exist, so this also demands that the thumbnail
    // folder is there.
    EXPECT_TRUE(fs::is_empty(data() / "thumbnails"));
    EXPECT_TRUE(fs::exists(folder / "0" / "torus.stl"));  // the files themselves stay
    const auto messages = log_messages(run);
    const auto requested = std::find(messages.begin(), messages.end(),
                                     "  🛑 Cancel scan requested: " + folder.string());
    // The second message is known to be present from the wait above. If the first were missing,
    // `requested` would be the end of the list and the comparison would fail.
    EXPECT_LT(requested, std::find(messages.begin(), messages.end(),
                                   "  Scan abgebrochen: " + folder.string()));

    // The process goes on taking commands.
    run.send(Json{{"cmd", "pause"}});
    ASSERT_TRUE(run.wait_for_event("status"));
    run.send(Json{{"cmd", "shutdown"}});
    expect_clean_exit(run);
}

TEST_F(ScannerFixture, AMissingRendererEndsTheStartWithOneFatalError) {
    struct Case {
        std::vector<std::string> present;
        std::string names;
    };
    // `names` holds the renderers absent from `present`, joined by " + " in the fixed order
    // trirender, lumrender, polyrender, whatever the number missing.
    const std::vector<Case> cases = {
        {{"trirender", "polyrender"}, "lumrender"},
        {{"lumrender"}, "trirender + polyrender"},
        {{}, "trirender + lumrender + polyrender"},
    };
    for (const auto& c : cases) {
        test_support::TempFolder programs;
        // The scanner gets a folder of its own for each case, with just the chosen renderers
        // beside it, so those in the build's folder do not stand next to it.
        const fs::path scanner = place_program(app_dir() / "brimlow-scanner", programs.path());
        for (const auto& name : c.present) place_program(app_dir() / name, programs.path());
        ChildOptions options = scanner_options(scanner);
        // PATH names a folder that is not created here, so a renderer installed on the machine
        // cannot stand in for the missing one.
        options.env.emplace_back("PATH", (programs.path() / "empty").string());
        ChildRun run(options);

        EXPECT_EQ(run.wait_exit(), 1) << run.error_text();
        const auto lines = run.output_lines();
        // Guards the access to the first line and shows that no "ready" or other event came with
        // the error.
        ASSERT_EQ(lines.size(), 1u) << c.names;
        const Json error = Json::parse(lines[0]);
        EXPECT_EQ(error.value("evt", ""), "error");
        EXPECT_EQ(error.value("fatal", false), true);
        const std::string msg = error.value("msg", "");
        std::string padded = c.names;
        // The message pads the names to 32 characters before the frame's right edge: "lumrender"
        // has 9 and gets 23 spaces. All three names take 34, and the maximum keeps resize from
        // cutting them off.
        padded.resize(std::max<std::size_t>(padded.size(), 32), ' ');
        EXPECT_NE(msg.find("FEHLER: Renderer fehlt — " + padded + "║\n"), std::string::npos) << msg;
        Lines keys;
        for (const auto& item : error.items()) keys.push_back(item.key());
        // Compares the keys as a list, so their order counts as well as their names.
        EXPECT_EQ(keys, (Lines{"evt", "msg", "fatal"}));
    }
}

TEST_F(ScannerFixture, AFailedStartBeforeTheChannelLeavesStandardOutputEmpty) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& data)> spoil;
    };
    // Each case spoils the data directory in another way before the scanner starts: one puts a
    // folder where the database file belongs, the other a file where the directory belongs.
    const std::vector<Case> cases = {
        {"database file is a folder",
         [](const fs::path& data) { fs::create_directories(data / "db" / "stl_index.db"); }},
        {"data directory is a file",
         [](const fs::path& data) {
             // The stream below creates the file but no folders above it.
             fs::create_directories(data.parent_path());
             std::ofstream(data) << "kein Ordner";
         }},
    };
    for (const auto& c : cases) {
        test_support::TempFolder temp;
        const fs::path data = temp / "data";
        c.spoil(data);
        ChildOptions options = scanner_options();
        // Replaces BRIMLOW_DATA_DIR, the first entry of scanner_options, so that the case uses its
        // own spoiled directory and not the fixture's.
        options.env[0].second = data.string();
        ChildRun run(options);
        EXPECT_EQ(run.wait_exit(), 1) << c.what << "\n" << run.error_text();
        // Unlike a missing renderer, which is reported as an error event, these failures may
        // appear on standard error alone.
        EXPECT_TRUE(run.output_lines().empty()) << c.what;
        EXPECT_NE(run.error_text().find("Scanner process failed: "), std::string::npos)
            << run.error_text();
    }
}

// Input made to break the scanner: an archive whose print log nests 100,000
// deep, then command lines nested 20,000 deep and 70 MiB long. Each costs a
// line at most; the scan completes, every other file is indexed, and the
// program still obeys its commands.
TEST_F(ScannerFixture, HostileFilesAndCommandLinesCostErrorLinesNotTheProcess) {
    const fs::path folder = library("hostile");
    fs::create_directories(folder);
    fs::copy_file(kRealData / "torus_and_nut.3mf", folder / "plain.3mf");
    fs::copy_file(kRealData / "box.stl", folder / "box.stl");
    std::vector<zip_fixture::Member> members;
    // Copies the members of a real archive and adds the log to them, so the file remains a normal
    // model apart from that one member.
    for (const auto& entry : zip_fixture::read_zip(kRealData / "torus_and_nut.3mf")) {
        members.push_back({entry.name, entry.data});
    }
    // The brackets are balanced, so the log is well-formed JSON and only its depth is unusual.
    members.push_back({"quillmoor-app/print_log.json", "{\"prints\": " + std::string(100000, '[') +
                                                           std::string(100000, ']') + "}"});
    zip_fixture::write_zip(folder / "deep_log.3mf", members);

    ChildRun run(scanner_options());
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
    run.send(Json{{"cmd", "scan"}, {"folder", folder.string()}});
    ASSERT_FALSE(wait_for_run_end(run).is_null()) << run.error_text();
    const auto rows = rows_under(folder);
    // The archive with the deep log counts too: its row and its file hash must exist beside those
    // of the two ordinary files.
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at((folder / "deep_log.3mf").string()).file_hash.size(), 32u);

    run.send_line("{\"cmd\": \"scan\", \"folders\": " + std::string(20000, '[') +
                  std::string(20000, ']') + "}");
    // 70 MiB are 73,400,320 bytes, above the limit of 67,108,864 named in the message expected
    // below.
    run.send_line(std::string(70u << 20, 'x'));
    // Sent behind both bad lines on the same stream, so the "status" it brings shows that the
    // scanner got past them.
    run.send(Json{{"cmd", "pause"}});
    ASSERT_TRUE(run.wait_for_event("status")) << run.error_text();
    run.send(Json{{"cmd", "shutdown"}});
    expect_clean_exit(run);
    // On failure only the first 2,000 characters of the error text are printed, which keeps the
    // test output readable.
    EXPECT_NE(run.error_text().find("[ipc] [supervisor] line longer than 67108864 bytes skipped"),
              std::string::npos)
        << run.error_text().substr(0, 2000);
}

TEST_F(ScannerFixture, TheCommandLoopEndsCleanlyOnShutdownAndOnTheEndOfInput) {
    struct Case {
        std::string input;  // standard input, closed afterwards
        std::vector<std::string> args;
        std::optional<std::string> ipc_child;
        Lines events;  // the events besides "progress" and "metrics", in order
    };
    const Json paused = {{"evt", "status"}, {"state", "paused"}};
    // The third case puts a pause behind the shutdown and expects no answer to it, so commands
    // after a shutdown are not carried out. In the fourth, the line that is no JSON adds no event,
    // and the pause brings a log entry before its status.
    const std::vector<Case> cases = {
        {"", {}, "1", {"ready"}},
        {"{\"cmd\": \"shutdown\"}\n", {}, "1", {"ready"}},
        {"{\"cmd\": \"shutdown\"}\n{\"cmd\": \"pause\"}\n",
         {"--port", "1"},
         std::nullopt,
         {"ready"}},
        {"{\"cmd\": \"pause\"}\nkein json\n{\"cmd\": \"shutdown\"}\n",
         {},
         "0",
         {"ready", "log", "status"}},
    };
    for (const auto& c : cases) {
        ChildOptions options = scanner_options();
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        // Replaces the value of BRIMLOW_IPC_CHILD, the second entry of scanner_options; nullopt
        // leaves that entry without a value.
        options.env[1].second = c.ipc_child;
        ChildRun run(options);
        // The commands of a running scanner: a stop during its start-up ends
        // it before "ready" (ItsStartEndsAtOnceOnAStop).
        ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
        // The last newline is cut off because send_line ends the line itself. The empty input goes
        // out as one blank line, which must bring no event.
        run.send_line(c.input.empty() ? "" : c.input.substr(0, c.input.size() - 1));
        run.close_input();

        expect_clean_exit(run);
        Lines names;
        for (const Json& event : run.events()) {
            const std::string evt = event.value("evt", "");
            // These two kinds are left out so that the remaining events can be compared as an
            // exact sequence.
            if (evt != "progress" && evt != "metrics") names.push_back(evt);
        }
        EXPECT_EQ(names, c.events) << c.input;
        if (c.events.size() > 1) {
            EXPECT_EQ(run.events_named("status").front(), paused);
            EXPECT_TRUE(has_log(run, "  Scanner pausiert"));
        }
    }
}

// Another program holds the database's write lock while the scanner or the
// watcher starts: each waits for it (and would give up only after its busy
// wait). A stop meanwhile ends it at once, by the stop, before "ready".
TEST_F(ScannerFixture, ItsStartEndsAtOnceOnAStop) {
    const fs::path database = data() / "db" / "stl_index.db";
    // Taken before the first start and kept in a variable, because the lock must outlast all the
    // cases; dropping the connection would let a start go through.
    const auto other_program = hold_database_locked(data());
    struct Case {
        const char* program;
        const char* exit_line;
        bool shutdown;  // else the end of the channel
    };
    const Case cases[] = {
        {"brimlow-scanner", "Scanner process exiting.\n", true},
        {"brimlow-scanner", "Scanner process exiting.\n", false},
        {"brimlow-watcher", "Watcher process exiting.\n", true},
        {"brimlow-watcher", "Watcher process exiting.\n", false},
    };
    for (const Case& c : cases) {
        ChildRun run(scanner_options(app_dir() / c.program));
        // Waits until the process has the database file open, so that the stop arrives during its
        // start-up and not before it has reached the database.
        ASSERT_TRUE(wait_until_holds_open(run.pid(), database)) << c.program << "\n"
                                                                << run.error_text();
        if (c.shutdown) run.send(Json{{"cmd", "shutdown"}});
        // Closing the input is the whole stop in the cases without a shutdown command; in the
        // others it follows the command.
        run.close_input();
        EXPECT_EQ(run.wait_exit(), 0) << c.program << "\n" << run.error_text();
        EXPECT_NE(run.error_text().find(c.exit_line), std::string::npos) << run.error_text();
        // Together with the exit code 0, this tells a stop from a start that gave up on the lock
        // and reported a failure.
        EXPECT_EQ(run.error_text().find("failed"), std::string::npos) << run.error_text();
        EXPECT_TRUE(run.events_named("ready").empty()) << c.program;
    }
}

}  // namespace
}  // namespace e2e
