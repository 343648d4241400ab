/*
 * Checks the polling route through which a page learns of new and removed files since its last
 * poll. Rows go straight into stl_files and file_change_log, a poll is made with since_ts, and the
 * server_ts of the answer becomes the since_ts of the next. Two clocks of text are involved:
 * indexed_at is local time with a "T" and perhaps a fraction, while changed_at is UTC with a blank
 * and whole seconds. The central promise is that an answer cut at 500 files neither splits rows of
 * one time nor lets a later poll miss any.
 */
#include "routes/scanner_routes/scan_updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "routes/scanner_routes/scanner_routes_fixture.h"
#include "util/time_text.h"

namespace scanner_routes_test {
namespace {

using routes::scanner_routes::changed_since_text;
using routes::scanner_routes::indexed_since_text;
using routes::scanner_routes::local_text_micros;
using routes::scanner_routes::utc_text_seconds;
using test_support::execute;
using ScanUpdates = ScannerRoutes;

// A quarter is exact in binary, so kPoll * 1e6 is exactly 1797500000250000 and the cases one
// microsecond away are not blurred by rounding.
constexpr double kPoll = 1797500000.25;  // a poll time with a fraction

// Takes whole microseconds rather than a double, so neighbouring times stay distinct.
std::string local_text(std::int64_t micros) {
    return util::local_iso_time(
        std::chrono::system_clock::time_point(std::chrono::microseconds(micros)));
}

// Rows with these indexed_at texts, in one transaction; their ids in order.
std::vector<std::int64_t> add_rows(const std::vector<std::string>& indexed_at, int hidden = 0) {
    return core::database::db_session([&](core::database::Connection& conn) {
        // Static, so file names keep counting up across calls and tests and no two rows share a
        // path.
        static int serial = 0;
        std::vector<std::int64_t> ids;
        for (const std::string& time : indexed_at) {
            const std::string name = "f" + std::to_string(++serial) + ".stl";
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, indexed_at, hidden) "
                "VALUES (?, ?, '/lib', ?, ?)",
                {"/lib/" + name, name, time, hidden});
            ids.push_back(conn.last_insert_rowid());
        }
        conn.commit();
        return ids;
    });
}

std::int64_t add_row(const std::string& indexed_at, int hidden = 0) {
    return add_rows({indexed_at}, hidden).front();
}

// One row of the change log. The tests log ids that have no row in stl_files, since a removal must
// be told even when the file's row is gone.
struct Change {
    std::int64_t file_id;
    std::string action;
    std::string changed_at;
};

void log_changes(const std::vector<Change>& changes) {
    core::database::db_session([&](core::database::Connection& conn) {
        for (const Change& change : changes) {
            conn.execute(
                "INSERT INTO file_change_log (file_id, action, changed_at) VALUES (?, ?, ?)",
                {change.file_id, change.action, change.changed_at});
        }
        conn.commit();
    });
}

std::string poll_target(double since_ts) {
    char text[64];
    // Six decimals are enough to name the microsecond: near 1.8e9 neighbouring doubles lie about
    // 0.24 microseconds apart. kPoll becomes since_ts=1797500000.250000.
    std::snprintf(text, sizeof text, "/api/scan/updates?since_ts=%.6f", since_ts);
    return text;
}

// Keeps the order of the answer, so callers can check the sorting as well as the content.
std::vector<std::int64_t> ids_of(const Json& files) {
    std::vector<std::int64_t> ids;
    for (const Json& file : files) ids.push_back(file["id"].get<std::int64_t>());
    return ids;
}

TEST_F(ScanUpdates, EmptyDatabase) {
    const auto answer = client().get("/api/scan/updates");
    ASSERT_EQ(answer.status, 200);
    const Json body = answer.json();
    // server_ts depends on the moment of the call, so it is copied from the answer; the comparison
    // then pins the member names, their order and the two empty lists.
    const Json expected{
        {"files", Json::array()}, {"removed_ids", Json::array()}, {"server_ts", body["server_ts"]}};
    EXPECT_EQ(body.dump(), expected.dump());
    EXPECT_TRUE(body["server_ts"].is_number_float());
}

TEST_F(ScanUpdates, FileObjectsHaveFifteenMembersWithTheirDefaults) {
    // Row 1 has its values set, row 2 is mostly NULL with odd numbers, and row 3 has empty texts.
    // The names "b" and "c" have no extension, so the "stl" expected for them is a default and not
    // read from the name.
    execute(
        "INSERT INTO stl_files (id, filepath, filename, directory, library_folder, filesize, "
        "file_hash, file_type, triangle_count, object_count, thumbnail_path, file_modified_at, "
        "favorite, rating, seen, geometry_parsed, indexed_at) VALUES "
        "(1, '/lib/a.3mf', 'a.3mf', '/lib', '/lib', 10, 'ab12', '3mf', 12, 3, 'a_ab12.png', "
        "'2026-01-01T00:00:00', 1, 4, 0, 0, '2026-12-17T10:00:00'),"
        "(2, '/lib/b', 'b', '/lib', '/lib', 0, NULL, NULL, NULL, 0, '', NULL, 2, NULL, NULL, "
        "NULL, '2026-12-17T10:00:01'),"
        "(3, '/lib/c', 'c', '/lib', '/lib', 0, '', '', NULL, NULL, NULL, NULL, 0, 0, 1, 1, "
        "'2026-12-17T10:00:02')");
    const Json files = client().get("/api/scan/updates").json()["files"];
    // NULL does not always mean false or zero: seen and geometry_parsed become true and
    // object_count becomes 1, as it does for a stored 0. A favorite of 2 counts as true, and an
    // empty thumbnail_path gives null rather than a link to nothing.
    EXPECT_EQ(files.dump(),
              R"([{"id":1,"filename":"a.3mf","directory":"/lib","library_folder":"/lib",)"
              R"("filesize":10,"file_hash":"ab12","file_type":"3mf","triangle_count":12,)"
              R"("object_count":3,"thumbnail":"/api/thumbnails/a_ab12.png",)"
              R"("modified":"2026-01-01T00:00:00","favorite":true,"rating":4,"seen":false,)"
              R"("geometry_parsed":false},)"
              R"({"id":2,"filename":"b","directory":"/lib","library_folder":"/lib",)"
              R"("filesize":0,"file_hash":"","file_type":"stl","triangle_count":null,)"
              R"("object_count":1,"thumbnail":null,"modified":null,"favorite":true,"rating":0,)"
              R"("seen":true,"geometry_parsed":true},)"
              R"({"id":3,"filename":"c","directory":"/lib","library_folder":"/lib",)"
              R"("filesize":0,"file_hash":"","file_type":"stl","triangle_count":null,)"
              R"("object_count":1,"thumbnail":null,"modified":null,"favorite":false,"rating":0,)"
              R"("seen":true,"geometry_parsed":true}])");
}

TEST_F(ScanUpdates, IndexedTimesAroundThePoll) {
    const auto poll = static_cast<std::int64_t>(std::llround(kPoll * 1e6));
    const std::string poll_text = local_text(poll);
    // The first 19 characters end at the seconds. As text this is a prefix of the poll's own time
    // and therefore sorts before it.
    const std::string whole_second = poll_text.substr(0, 19);
    struct Case {
        const char* name;
        std::string indexed_at;
        int hidden;
        bool listed;
    };
    // The poll's own time is included, so the lower bound is "at or after". The next whole second
    // is (1797500000250000 / 1000000 + 1) * 1000000 = 1797500001000000. In the database form a
    // blank stands where the others have "T", and a blank sorts lower.
    const std::vector<Case> cases = {
        {"one microsecond before", local_text(poll - 1), 0, false},
        {"the poll's own time", poll_text, 0, true},
        {"one microsecond after", local_text(poll + 1), 0, true},
        {"the whole second before the fraction", whole_second, 0, false},
        {"the next whole second", local_text((poll / 1000000 + 1) * 1000000), 0, true},
        {"database default form of the same second",
         poll_text.substr(0, 10) + " " + poll_text.substr(11, 8), 0, false},
        {"a later day", local_text(poll + 86400000000LL), 0, true},
        {"hidden, after the poll", local_text(poll + 5), 1, false},
    };
    std::set<std::int64_t> expected;
    std::map<std::int64_t, std::string> names;
    for (const Case& c : cases) {
        const auto id = add_row(c.indexed_at, c.hidden);
        names[id] = c.name;
        if (c.listed) expected.insert(id);
    }
    const auto ids = ids_of(client().get(poll_target(kPoll)).json()["files"]);
    const std::set<std::int64_t> got(ids.begin(), ids.end());
    // Compared id by id so that a failure names its case.
    for (const auto& [id, name] : names) {
        EXPECT_EQ(got.count(id), expected.count(id)) << name;
    }
}

TEST_F(ScanUpdates, ManyRowsArriveOverSeveralPollsWithNoneMissing) {
    // 1,200 rows, three to each microsecond, all indexed after the first poll.
    const auto first = static_cast<std::int64_t>(kPoll * 1e6) + 1000;
    std::vector<std::string> times;
    // i / 3 gives three rows the same microsecond. Row 500 has i = 499 and shares 166 with i = 498
    // and i = 500, so the cut falls inside a group and one more row must come along.
    for (int i = 0; i < 1200; ++i) times.push_back(local_text(first + i / 3));
    const auto ids = add_rows(times);
    const std::set<std::int64_t> all(ids.begin(), ids.end());
    std::set<std::int64_t> seen;
    double since = kPoll;
    int polls = 0;
    // The limit of 10 only stops a poll that never runs dry; an empty answer is the normal way
    // out.
    for (; polls < 10; ++polls) {
        const Json answer = client().get(poll_target(since)).json();
        if (answer["files"].empty()) break;
        // 500 rows plus at most the two others of the same microsecond.
        EXPECT_LE(answer["files"].size(), 502u);
        for (auto id : ids_of(answer["files"])) seen.insert(id);
        // Without progress here the loop would ask for the same rows again.
        ASSERT_GT(answer["server_ts"].get<double>(), since);
        since = answer["server_ts"].get<double>();
    }
    EXPECT_EQ(seen, all);
    // The answers hold 501, 501 and 198 rows; the fourth poll is empty and leaves the loop before
    // it is counted.
    EXPECT_EQ(polls, 3);
}

// Scans stamp whole seconds, so runs of rows sharing one indexed_at are
// ordinary; the cut after the 500th row may fall anywhere inside one.
TEST_F(ScanUpdates, TiedRowsAtTheCutAreAllAnsweredAndNoneSkipped) {
    struct Case {
        int before;  // rows of distinct earlier seconds
        int run;     // rows sharing the second the cut falls in
        int tied_past_cut;
    };
    // The last number is before + run - 500, for instance 450 + 150 - 500 = 100. The final case
    // has more ties past the cut than the cut itself allows, and they must still come in one
    // answer.
    const std::vector<Case> cases = {{500, 0, 0},     {499, 2, 1},   {499, 3, 2},
                                     {450, 150, 100}, {0, 600, 100}, {0, 1100, 600}};
    const std::int64_t start = 1797500000LL * 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE("run of " + std::to_string(c.run) + " after " + std::to_string(c.before));
        // The first poll starts from 0, so rows of the previous case would be answered too.
        execute("DELETE FROM stl_files");
        std::vector<std::string> times;
        for (int i = 0; i < c.before; ++i) times.push_back(local_text(start + i * 1000000LL));
        const std::string run_time = local_text(start + c.before * 1000000LL).substr(0, 19);
        for (int i = 0; i < c.run; ++i) times.push_back(run_time);
        // Later rows, so that even the run-less case is cut.
        for (int i = 1; i <= 10; ++i) {
            times.push_back(local_text(start + (c.before + i) * 1000000LL).substr(0, 19));
        }
        const auto ids = add_rows(times);
        const Json first = client().get("/api/scan/updates?since_ts=0").json();
        // The rows up to the cut and the rest of its second; the ten later rows are left for the
        // second poll.
        const std::size_t answered = 500 + c.tied_past_cut;
        // Compares exact lists: rows of one second come in id order, which here is the order of
        // insertion.
        ASSERT_EQ(ids_of(first["files"]),
                  std::vector<std::int64_t>(ids.begin(), ids.begin() + answered));
        for (const Json& file : first["files"]) EXPECT_EQ(file["directory"], "/lib");
        // Whole up to just after the cut's second: the next poll starts there.
        const auto cut_micros = local_text_micros(times[answered - 1]);
        // Must stop the test on failure, because the optional is read next.
        ASSERT_TRUE(cut_micros);
        // With 499 rows before a run of 2, the run lies at 1797500499 and server_ts must be
        // 1797500499.000001. The comparison allows 4 steps of a double, just under one microsecond
        // here.
        EXPECT_DOUBLE_EQ(first["server_ts"].get<double>(),
                         static_cast<double>(*cut_micros + 1) / 1e6);
        const Json second = client().get(poll_target(first["server_ts"].get<double>())).json();
        EXPECT_EQ(ids_of(second["files"]),
                  std::vector<std::int64_t>(ids.begin() + answered, ids.end()));
    }
}

TEST_F(ScanUpdates, RemovalsOfTheWholeSecondListedOnceInIdOrder) {
    const double since = 1797500000.7;
    // Drops the .7, so this text names the start of the second. Log times have no fraction, so a
    // removal later in that second looks the same as an earlier one, and the whole second has to
    // be answered.
    const std::string second = changed_since_text(since);
    const std::string before = changed_since_text(since - 1);
    // Id 9 is logged twice but listed once, "moved" is no removal, and id 6 lies one second too
    // early for the first poll. Id 4 is logged after 9 yet comes first in the answer.
    log_changes({{9, "deleted", second},
                 {9, "hidden", second},
                 {4, "hidden", changed_since_text(since + 60)},
                 {5, "moved", second},
                 {6, "deleted", before}});
    EXPECT_EQ(client().get(poll_target(since)).json()["removed_ids"].dump(), "[4,9]");
    EXPECT_EQ(client().get("/api/scan/updates?since_ts=0").json()["removed_ids"].dump(), "[4,6,9]");
}

TEST_F(ScanUpdates, ManyRemovalsAreNeverSkipped) {
    const double since = 1797500000.0;
    std::set<std::int64_t> all;
    std::vector<Change> changes;
    // 700 ids removed in one second, then 400 spread over later seconds.
    for (int id = 1; id <= 700; ++id) {
        changes.push_back({id, "deleted", changed_since_text(since + 3)});
        all.insert(id);
    }
    for (int id = 701; id <= 1100; ++id) {
        // id % 50 spreads these over the seconds 4 to 53 after the start, eight ids to each.
        changes.push_back({id, "hidden", changed_since_text(since + 4 + id % 50)});
        all.insert(id);
    }
    log_changes(changes);
    std::set<std::int64_t> seen;
    double poll = since;
    for (int polls = 0; polls < 10; ++polls) {
        const Json answer = client().get(poll_target(poll)).json();
        const Json& removed = answer["removed_ids"];
        // Polls may repeat removals of a second already answered, so the end is an answer with
        // nothing new, not only an empty one.
        if (removed.empty() || std::all_of(removed.begin(), removed.end(), [&](const Json& id) {
                return seen.count(id.get<std::int64_t>()) != 0;
            })) {
            break;
        }
        EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));
        for (const Json& id : removed) seen.insert(id.get<std::int64_t>());
        poll = answer["server_ts"].get<double>();
    }
    // Repeats are harmless in a set; a missing id is what fails here.
    EXPECT_EQ(seen, all);
}

// Text is refused as no number, while 1e300 is a number but lies beyond any calendar time. A
// negative time is accepted.
TEST_F(ScanUpdates, SinceTimesThatAreNoTimes) {
    EXPECT_EQ(client().get("/api/scan/updates?since_ts=abc").status, 422);
    EXPECT_EQ(client().get("/api/scan/updates?since_ts=1e300").status, 500);
    EXPECT_EQ(client().get("/api/scan/updates?since_ts=-5").status, 200);
}

// Plain functions, so no database or client is needed. Zero and negative times give a bare date,
// which sorts before a full time of that day.
TEST(ScanUpdateTexts, SinceTextsAndTheirReading) {
    EXPECT_EQ(indexed_since_text(0), "1970-01-01");
    EXPECT_EQ(indexed_since_text(-1), "1970-01-01");
    EXPECT_EQ(changed_since_text(0), "1970-01-01");
    // The fraction is cut off, not rounded: .999 stays in second 20.
    EXPECT_EQ(changed_since_text(1797500000.999), "2026-12-17 09:33:20");
    // Adding 0.5 before the cast rounds to the nearest microsecond, giving 1797500000000001.
    const auto micros = static_cast<std::int64_t>(1797500000.000001 * 1e6 + 0.5);
    // Reading the text back avoids writing down a local time, which would tie the test to one time
    // zone.
    EXPECT_EQ(local_text_micros(indexed_since_text(1797500000.000001)), micros);
    EXPECT_EQ(local_text_micros(indexed_since_text(1797500000.0)), 1797500000000000);
    EXPECT_EQ(utc_text_seconds("2026-12-17 09:33:20"), 1797500000);
    // The reader of local texts wants the "T" and refuses a fraction of one digit. The UTC reader
    // is the reverse on the separator, so neither takes the other column's form by mistake.
    for (const char* text : {"", "2026-12-17", "2026-12-17 09:33:20", "2026-12-17T08:13:20.5",
                             "garbage-text-here-xx"}) {
        EXPECT_EQ(local_text_micros(text), std::nullopt) << text;
    }
    EXPECT_EQ(utc_text_seconds("2026-12-17T08:13:20"), std::nullopt);
}

}  // namespace
}  // namespace scanner_routes_test
