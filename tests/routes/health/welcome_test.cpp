// The welcome screen's data and the command center's totals and activity.
#include "routes/health/welcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/health/command_center.h"
#include "routes/health/health_fixture.h"

namespace health_test {
namespace {

using Json = nlohmann::ordered_json;
using test_support::FileRow;

std::vector<std::string> names_of(const Json& cards) {
    std::vector<std::string> names;
    for (const Json& card : cards) names.push_back(card["filename"]);
    return names;
}

TEST_F(HealthRoutes, WelcomeDataOfAnEmptyDatabase) {
    EXPECT_EQ(client().get("/api/welcome-data").body,
              R"({"new_files":[],"new_count":0,"uncategorized":[],"uncategorized_count":0,)"
              R"("recent_viewed":[],"folders":[],"total_files":0,"favorite_count":0})");
}

TEST_F(HealthRoutes, WelcomeDataListsNewUncategorisedAndViewedFiles) {
    const std::int64_t category = add_category("Kat A");
    const std::int64_t other = add_category("Kat B");
    // Seven unseen files, one a day. Only neu1 and neu2 stay without a category, and neu7 gets
    // two, which must not make it appear or count twice.
    for (int day = 1; day <= 7; ++day) {
        const std::int64_t id = FileRow("/lib/a")
                                    .library("/lib/a")
                                    .named("neu" + std::to_string(day) + ".stl")
                                    .unseen()
                                    .size(day)
                                    .insert();
        set_column(id, "file_created_at", "2026-03-0" + std::to_string(day) + "T10:00:00");
        if (day > 2) categorize(id, category);
        if (day == 7) categorize(id, other);
    }
    // Unseen but undated: it counts in new_count without being among the five listed. The category
    // it gets further down keeps it out of the uncategorized list.
    const std::int64_t undated =
        FileRow("/lib/a").library("/lib/a").named("ohne.stl").unseen().insert();
    // Unseen, a favourite, without a category and with the latest creation date: it would lead
    // new_files and raise several counts if hidden rows were not left out.
    const std::int64_t hidden = FileRow("/lib/a")
                                    .library("/lib/a")
                                    .named("versteckt.stl")
                                    .unseen()
                                    .favorite()
                                    .hidden()
                                    .insert();
    set_column(hidden, "file_created_at", "2026-04-01T10:00:00");
    const std::int64_t viewed = FileRow("/lib/b")
                                    .library("/lib/b/")
                                    .named("gesehen.3mf")
                                    .type("3mf")
                                    .favorite()
                                    .thumbnail("sub/dir/t.png")
                                    .size(99)
                                    .insert();
    categorize(viewed, category);
    set_column(viewed, "last_viewed_at", "2026-05-01T08:00:00");
    set_column(viewed, "file_created_at", "2026-01-01T08:00:00");
    categorize(undated, category);
    add_library_folder("/lib/b", 2);
    add_library_folder("/lib/a", 1);
    add_library_folder("/lib/leer", 3);

    const Json body = client().get("/api/welcome-data").json();
    EXPECT_EQ(
        names_of(body["new_files"]),
        (std::vector<std::string>{"neu7.stl", "neu6.stl", "neu5.stl", "neu4.stl", "neu3.stl"}));
    // The list stops at the five newest, while the count covers all eight: neu1 to neu7 and
    // ohne.stl.
    EXPECT_EQ(body["new_count"], 8);
    // The id is copied from the answer itself, so this checks the other fields and that no further
    // one appears.
    EXPECT_EQ(body["new_files"][0], Json({{"id", body["new_files"][0]["id"]},
                                          {"filename", "neu7.stl"},
                                          {"file_type", "stl"},
                                          {"filesize", 7},
                                          {"thumbnail", nullptr},
                                          {"created_at", "2026-03-07T10:00:00"},
                                          {"last_viewed_at", nullptr}}));
    EXPECT_EQ(names_of(body["uncategorized"]), (std::vector<std::string>{"neu2.stl", "neu1.stl"}));
    EXPECT_EQ(body["uncategorized_count"], 2);
    // The row holds a size of 99 and a creation date, yet a card of this list carries null for
    // both. The URL keeps just the last part of "sub/dir/t.png".
    EXPECT_EQ(body["recent_viewed"], Json::array({{{"id", viewed},
                                                   {"filename", "gesehen.3mf"},
                                                   {"file_type", "3mf"},
                                                   {"filesize", nullptr},
                                                   {"thumbnail", "/api/thumbnails/t.png"},
                                                   {"created_at", nullptr},
                                                   {"last_viewed_at", "2026-05-01T08:00:00"}}}));
    std::vector<std::string> paths;
    std::vector<int> counts;
    for (const Json& folder : body["folders"]) {
        paths.push_back(folder["path"]);
        counts.push_back(folder["file_count"]);
        EXPECT_EQ(folder.size(), 3u);
    }
    // The folders were added in the order b, a, leer, so the order of insertion does not decide.
    // The 8 files of "/lib/a" are the seven dated ones and ohne.stl, without the hidden one.
    EXPECT_EQ(paths, (std::vector<std::string>{"/lib/a", "/lib/b", "/lib/leer"}));
    EXPECT_EQ(counts, (std::vector<int>{8, 0, 0}));  // "/lib/b/" is another text
    EXPECT_EQ(body["total_files"], 9);
    EXPECT_EQ(body["favorite_count"], 1);
}

TEST(FileCard, ThumbnailUrlOfTheLastSlashPart) {
    // Only "/" separates parts: the backslash in the third case stays in the URL, unencoded. An
    // empty path and a null path both give a null URL, not an address without a file name.
    const struct {
        core::sqlite::Value stored;
        Json url;
    } cases[] = {
        {"t.png", "/api/thumbnails/t.png"},       {"a/b/t.png", "/api/thumbnails/t.png"},
        {"a\\t.png", "/api/thumbnails/a\\t.png"}, {"", nullptr},
        {core::sqlite::Value(), nullptr},
    };
    for (const auto& c : cases) {
        // The row has no filesize column at all, and the card must then carry null instead of
        // failing. The values of the row follow the order of these names.
        auto columns = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{"id", "filename", "file_type", "thumbnail_path"});
        const core::sqlite::Row row(columns, {1, "f", "stl", c.stored});
        const Json card = routes::health::_file_dict(row);
        EXPECT_EQ(card["thumbnail"], c.url) << c.url;
        EXPECT_EQ(card["filesize"], nullptr);
    }
}

// A print record with the columns the activity feed reads.
void add_print_record(std::int64_t file_id, const char* printed_at,
                      const core::sqlite::Value& status, const char* filament_type,
                      const char* material, const core::sqlite::Value& minutes,
                      const char* printer_model, int embedded = 0) {
    core::database::db_session([&](core::database::Connection& conn) {
        // SQLite ignores this switch inside a transaction, so it is set before the insert and
        // turned back on only after the commit. While off, it lets a record name a file that does
        // not exist, as the cases with 9998 and 9999 need.
        conn.execute("PRAGMA foreign_keys = OFF");
        conn.execute(
            "INSERT INTO print_log (file_id, printed_at, status, filament_type, material, "
            "estimated_time_min, printer_model, embedded_in_3mf) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {file_id, printed_at, status, filament_type, material, minutes, printer_model,
             embedded});
        conn.commit();
        conn.execute("PRAGMA foreign_keys = ON");
    });
}

TEST_F(HealthRoutes, CommandCenterOfAnEmptyDatabase) {
    EXPECT_EQ(client().get("/api/command-center").body,
              R"({"total_files":0,"total_size":0,"tmf_count":0,"total_prints":0,)"
              R"("folder_count":0,"gcode_count":0,"printed_files":0,"activity":[]})");
}

TEST_F(HealthRoutes, CommandCenterDescribesPrints) {
    const std::int64_t box = FileRow("/lib").named("Box.3mf").type("3mf").insert();
    // Without an index time the file forms no scan batch, so the feed holds just the print under
    // test.
    set_column(box, "indexed_at", core::sqlite::Value());
    // The text joins name, filament, duration and printer with a middle dot. A filament_type wins
    // over the material, so the first case shows PLA and not PETG; the material steps in when
    // filament_type is empty. Empty parts and a duration of 0 or null drop out. The name of the
    // missing file 9999 is an exception: it stays as an empty first part, so that text begins with
    // the separator.
    const struct {
        std::int64_t file_id;
        core::sqlite::Value status;
        const char* filament_type;
        const char* material;
        core::sqlite::Value minutes;
        const char* printer;
        // The status is matched exactly: "Printed" with a capital letter gets the general printer
        // sign, just as a null status does.
        const char* icon;
        const char* text;
    } cases[] = {
        {box, "printed", "PLA", "PETG", 90, "X1C", "\u2705",
         "Box.3mf \u00B7 PLA \u00B7 1h 30m \u00B7 X1C"},
        {box, "failed", "", "PETG", 45, "", "\u274C", "Box.3mf \u00B7 PETG \u00B7 0h 45m"},
        {box, "cancelled", "", "", 0, "", "\u23F9", "Box.3mf"},
        {box, "Printed", "", "", core::sqlite::Value(), "", "\U0001F5A8", "Box.3mf"},
        {9999, core::sqlite::Value(), "", "ABS", 125, "", "\U0001F5A8", " \u00B7 ABS \u00B7 2h 5m"},
        {9998, "printed", "", "", 0, "", "\u2705", ""},
    };
    for (const auto& c : cases) {
        test_support::execute("DELETE FROM print_log");
        add_print_record(c.file_id, "2026-02-01T10:00:00", c.status, c.filament_type, c.material,
                         c.minutes, c.printer);
        const Json activity = client().get("/api/command-center").json()["activity"];
        ASSERT_EQ(activity.size(), 1u) << c.text;
        EXPECT_EQ(activity[0], Json({{"icon", c.icon},
                                     {"text", c.text},
                                     {"time", "2026-02-01T10:00:00"},
                                     {"type", "print"}}));
    }
}

TEST_F(HealthRoutes, CommandCenterTotalsAndActivityOrder) {
    const auto indexed = [](const char* directory, const char* type, const char* at, int size) {
        const std::int64_t id = FileRow(directory).type(type).size(size).insert();
        set_column(id, "indexed_at", at);
        return id;
    };
    // Scans are grouped by day: this row and the next two fall on 2026-03-05 and form one batch,
    // although their times differ.
    const std::int64_t a = indexed("/home/u/Models", "3mf", "2026-03-05T10:00:00", 10);
    indexed("/home/u/Models", "stl", "2026-03-05T11:00:00", 20);
    indexed("/home/u/Models", "stl", "2026-03-05T09:00:00", 30);
    indexed("/home/u/Models", "stl", "2026-03-01T09:00:00", 1);  // another day
    const std::int64_t root = indexed("/", "stl", "2026-02-01T10:00:00", 1);
    // A hidden file still counts here: it is one of the 6 files and has a batch of its own in the
    // feed.
    set_column(root, "hidden", 1);
    indexed("/old", "stl", "2025-01-01T10:00:00", 1);  // a fourth batch: not among the three
    add_library_folder("/home/u/Models");
    add_print_record(a, "2026-03-05T11:00:00", "printed", "", "", 0, "",
                     1);  // same time as a batch
    add_print_record(a, "2026-03-06T10:00:00", "printed", "", "", 0, "", 1);
    add_print_record(root, "2026-01-01T10:00:00", "printed", "", "", 0, "");
    add_print_record(root, "2025-12-01T10:00:00", "printed", "", "", 0, "");
    add_print_record(root, "2025-11-01T10:00:00", "printed", "", "", 0, "");  // a fifth print

    const Json body = client().get("/api/command-center").json();
    EXPECT_EQ(body["total_files"], 6);
    // 10 + 20 + 30 + 1 + 1 + 1 = 63.
    EXPECT_EQ(body["total_size"], 63);
    EXPECT_EQ(body["tmf_count"], 1);
    EXPECT_EQ(body["total_prints"], 5);
    // Counts the added library folders, not the three directories the files lie in.
    EXPECT_EQ(body["folder_count"], 1);
    // Counts print records with the embedded mark: both belong to the same file and still give 2.
    // By contrast, printed_files counts each file once, so five prints of two files give 2 as
    // well.
    EXPECT_EQ(body["gcode_count"], 2);
    EXPECT_EQ(body["printed_files"], 2);
    std::vector<std::string> feed;
    for (const Json& entry : body["activity"]) {
        feed.push_back(entry["type"].get<std::string>() + " " + entry["time"].get<std::string>());
    }
    // The batch of 2026-03-05 shows whichever of its times the engine picks.
    ASSERT_EQ(feed.size(), 7u);
    // The seven entries are the latest three of four batches and the latest four of five prints.
    // This print is later than any time the batch can show, so its place is fixed.
    EXPECT_EQ(feed[0], "print 2026-03-06T10:00:00");
    // If the batch shows 11:00 it ties with the print of that time, and with 10:00 or 09:00 it
    // comes after it. Entries 1 and 2 may therefore swap, so the batch is looked up in both
    // places.
    const Json& batch = body["activity"][feed[1].starts_with("print") ? 2 : 1];
    EXPECT_EQ(batch["text"], "3 Dateien in /Models");
    EXPECT_EQ(batch["icon"], "\U0001F4C2");
    std::vector<std::string> rest(feed.begin() + 3, feed.end());
    EXPECT_EQ(rest,
              (std::vector<std::string>{"scan 2026-03-01T09:00:00", "scan 2026-02-01T10:00:00",
                                        "print 2026-01-01T10:00:00", "print 2025-12-01T10:00:00"}));
    // Entry 4 is the batch of the hidden file. A path such as "/home/u/Models" is cut to
    // "/Models", while the root stays "/", and the plural word is kept for a single file.
    EXPECT_EQ(body["activity"][4]["text"], "1 Dateien in /");
}

TEST(CommandCenterPieces, DurationsAndStableActivityOrder) {
    // Minutes split into whole hours and a rest: 125 = 2 * 60 + 5. The hours are written even when
    // they are 0, but a duration of 0 gives an empty text.
    const struct {
        std::int64_t minutes;
        const char* text;
    } durations[] = {{0, ""}, {45, "0h 45m"}, {60, "1h 0m"}, {90, "1h 30m"}, {125, "2h 5m"}};
    for (const auto& d : durations) EXPECT_EQ(routes::health::_duration_text(d.minutes), d.text);

    // The newest comes first. Entries 1 and 4 share a time and must keep their given order; entry
    // 2 has no time, sorts last and is cut off by the limit of 4.
    Json activity = Json::parse(R"([
        {"time": "2026-01-01", "type": "print", "n": 1},
        {"type": "scan", "n": 2},
        {"time": "2026-01-02", "type": "scan", "n": 3},
        {"time": "2026-01-01", "type": "scan", "n": 4},
        {"time": "2026-01-03", "type": "print", "n": 5}])");
    routes::health::_sort_activity(activity, 4);
    std::vector<int> order;
    for (const Json& entry : activity) order.push_back(entry["n"]);
    EXPECT_EQ(order, (std::vector<int>{5, 3, 1, 4}));
}

}  // namespace
}  // namespace health_test
