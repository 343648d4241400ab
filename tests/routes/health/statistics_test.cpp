// The dashboard's key figures and charts on small fixture databases.
#include "routes/health/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "routes/health/health_fixture.h"

namespace health_test {
namespace {

using Json = nlohmann::ordered_json;
using test_support::FileRow;

// The elements of a chart whose order the statement leaves open, by label.
Json by_label(Json list) {
    // Sorting works on the by-value parameter, so the caller's chart keeps its order. Labels are
    // compared as dumped JSON text, which works whatever their JSON type.
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a["label"].dump() < b["label"].dump(); });
    return list;
}

TEST_F(HealthRoutes, EmptyDatabaseGivesZerosAndEmptyCharts) {
    // Compared as text because parsed JSON treats 0 and 0.0 as equal: without rows the percentage
    // is the integer 0, while five rows without a favorite give 0.0 in the next test.
    EXPECT_EQ(client().get("/api/stats/kpi").body,
              R"({"total_files":0,"total_size":0,"fav_count":0,"fav_pct":0,"stl_count":0,)"
              R"("tmf_count":0,"obj_count":0})");
    test_support::execute("DELETE FROM categories");
    EXPECT_EQ(client().get("/api/stats/charts").body,
              R"({"format_dist":[],"rating_dist":[],"unrated_count":0,"category_dist":[],)"
              R"("color_dist":[],"tag_cloud":[],"recent_trend":[],"material_ranking":[],)"
              R"("most_printed":[],"print_timeline":[],)"
              R"("duplicates":{"groups":0,"files":0,"wasted_bytes":0}})");
}

TEST_F(HealthRoutes, KeyFiguresCountEveryRow) {
    // The percentage has one decimal: 1 of 16 is 6.25 and comes out as 6.2, not 6.3; 1 of 3 gives
    // 33.3.
    const struct {
        int files, favorites;
        const char* fav_pct;
    } cases[] = {{16, 1, "6.2"}, {4, 1, "25.0"}, {3, 1, "33.3"}, {5, 0, "0.0"}};
    for (const auto& c : cases) {
        test_support::execute("DELETE FROM stl_files");
        for (int i = 0; i < c.files; ++i) {
            FileRow row("/lib");
            // Types rotate with i, so 16 files split into six 3mf, five obj and five stl.
            row.size(100).type(i % 3 == 0 ? "3mf" : i % 3 == 1 ? "obj" : "stl");
            // The favorite is hidden as well, so the figures below hold only if hidden rows are
            // counted.
            if (i < c.favorites) row.favorite().hidden();
            row.insert();
        }
        const std::string body = client().get("/api/stats/kpi").body;
        const Json figures = Json::parse(body);
        // Searched in the text, since parsing would make 25.0 and 25 alike; the comma ends the
        // number, so 6.2 cannot match the start of 6.25.
        EXPECT_NE(body.find(std::string("\"fav_pct\":") + c.fav_pct + ","), std::string::npos)
            << body;
        EXPECT_EQ(figures["total_files"], c.files);
        EXPECT_EQ(figures["total_size"], 100 * c.files);
        EXPECT_EQ(figures["fav_count"], c.favorites);
        EXPECT_EQ(figures["tmf_count"].get<int>() + figures["obj_count"].get<int>() +
                      figures["stl_count"].get<int>(),
                  c.files);
    }
}

TEST_F(HealthRoutes, ChartsDuplicatesCountGroupsFilesAndWastedBytes) {
    // Two or more rows with the same hash form a group, and one copy of each group is not waste:
    // three and two rows of 10 bytes waste 20 + 10 = 30. The hash "corrupt" groups like the
    // others, its sizes 7 and 5 wasting 5. Rows with an empty hash form no group, or the second
    // case would count two. The rows are hidden and take part all the same.
    const struct {
        std::vector<std::pair<const char*, int>> rows;  // hash, size
        const char* expected;
    } cases[] = {
        {{{"A", 10}, {"A", 10}, {"A", 10}, {"B", 10}, {"B", 10}},
         R"({"groups":2,"files":5,"wasted_bytes":30})"},
        {{{"corrupt", 7}, {"corrupt", 5}, {"", 9}, {"", 9}, {"C", 1}},
         R"({"groups":1,"files":2,"wasted_bytes":5})"},
        {{{"A", 1}, {"B", 2}}, R"({"groups":0,"files":0,"wasted_bytes":0})"},
    };
    for (const auto& c : cases) {
        test_support::execute("DELETE FROM stl_files");
        for (const auto& [hash, size] : c.rows) {
            set_column(FileRow("/lib").size(size).hidden().insert(), "file_hash", hash);
        }
        EXPECT_EQ(client().get("/api/stats/charts").json()["duplicates"].dump(), c.expected);
    }
}

TEST_F(HealthRoutes, ChartsDistributionsOfFilesTagsAndCategories) {
    test_support::execute("DELETE FROM categories");
    const auto file = [](const char* type, int rating, const char* color) {
        const std::int64_t id = FileRow("/lib").type(type).rating(rating).insert();
        set_column(id, "color_label", color);
        return id;
    };
    const std::int64_t a = file("stl", 5, "rot");
    const std::int64_t b = file("stl", 5, "rot");
    const std::int64_t c = file("3mf", 3, "blau");
    file("obj", 0, "");
    file("gcode", 0, "rot");
    // The NULL rating is in neither rating_dist nor unrated_count, whose 3 are the obj, the gcode
    // and the last 3mf with rating 0. The NULL color drops out of color_dist, which leaves "rot"
    // at 3; the empty color of the obj is not listed either.
    set_column(file("stl", 0, "blau"), "rating", core::sqlite::Value());
    set_column(file("3mf", 0, "rot"), "color_label", core::sqlite::Value());

    const std::int64_t big = add_category("Figuren", "F");
    const std::int64_t small = add_category("Technik", "T");
    // No file gets this category, and none gets the tag "nie" below: both are absent from the
    // expected charts.
    add_category("Leer", "L");
    categorize(a, big);
    categorize(b, big);
    categorize(c, small);
    const std::int64_t often = add_tag("oft", "#f00");
    const std::int64_t once = add_tag("einmal", "#0f0");
    add_tag("nie");
    tag_file(a, often);
    tag_file(b, often);
    tag_file(c, often);
    tag_file(a, once);

    const Json charts = client().get("/api/stats/charts").json();
    // The stored types come back in upper case. This chart is sorted for the comparison; those
    // below are compared in their own order, ratings by rising label and the others by falling
    // count.
    EXPECT_EQ(by_label(charts["format_dist"]), Json::parse(R"([
        {"label": "3MF", "value": 2}, {"label": "GCODE", "value": 1},
        {"label": "OBJ", "value": 1}, {"label": "STL", "value": 3}])"));
    EXPECT_EQ(charts["rating_dist"],
              Json::parse(R"([{"label": 3, "value": 1}, {"label": 5, "value": 2}])"));
    EXPECT_EQ(charts["unrated_count"], 3);
    EXPECT_EQ(charts["category_dist"],
              Json::array({
                  {{"id", big}, {"label", "Figuren"}, {"icon", "F"}, {"value", 2}},
                  {{"id", small}, {"label", "Technik"}, {"icon", "T"}, {"value", 1}},
              }));
    EXPECT_EQ(charts["color_dist"],
              Json::parse(R"([{"label": "rot", "value": 3}, {"label": "blau", "value": 2}])"));
    EXPECT_EQ(charts["tag_cloud"],
              Json::array({
                  {{"id", often}, {"name", "oft"}, {"color", "#f00"}, {"count", 3}},
                  {{"id", once}, {"name", "einmal"}, {"color", "#0f0"}, {"count", 1}},
              }));
}

TEST_F(HealthRoutes, ChartsTimelinesKeepTheLatestTwelveOldestFirst) {
    // Fifteen Mondays with rows; the week of 2025-12-15 (2025-50) has none.
    const char* mondays[] = {"2025-10-06", "2025-10-13", "2025-10-20", "2025-10-27", "2025-11-03",
                             "2025-11-10", "2025-11-17", "2025-11-24", "2025-12-01", "2025-12-08",
                             "2025-12-22", "2025-12-29", "2026-01-05", "2026-01-12", "2026-01-19"};
    // Weeks are numbered from the year's first Monday, as with strftime's %W: 2026-01-05 opens
    // 2026-01, and 2025-12-29 stays in 2025-52, where ISO numbering would already put it in 2026.
    for (const char* day : mondays) {
        set_column(FileRow("/lib").insert(), "indexed_at", std::string(day) + "T09:30:00");
    }
    // A Tuesday in the week of 2026-01-19, with fractional seconds, raises the last value to 2;
    // the row with a NULL time below falls into no week.
    set_column(FileRow("/lib").insert(), "indexed_at", "2026-01-20T09:30:00.123456");
    set_column(FileRow("/lib").insert(), "indexed_at", core::sqlite::Value());

    const Json trend = client().get("/api/stats/charts").json()["recent_trend"];
    std::vector<std::string> weeks;
    for (const Json& element : trend) weeks.push_back(element["label"]);
    // Of fifteen weeks with rows, 2025-40 to 2025-42 are cut. The empty week 2025-50 is skipped,
    // not shown as zero, so the twelve points span more than twelve weeks.
    EXPECT_EQ(weeks, (std::vector<std::string>{"2025-43", "2025-44", "2025-45", "2025-46",
                                               "2025-47", "2025-48", "2025-49", "2025-51",
                                               "2025-52", "2026-01", "2026-02", "2026-03"}));
    EXPECT_EQ(trend.back()["value"], 2);
    EXPECT_EQ(trend.front()["value"], 1);
}

TEST_F(HealthRoutes, ChartsPrintRankingsAndTimeline) {
    std::vector<std::int64_t> files;
    for (int i = 0; i < 7; ++i) {
        FileRow row("/lib");
        row.named("m" + std::to_string(i) + ".3mf");
        if (i == 0) row.thumbnail("sub/t0.png");
        files.push_back(row.insert());
    }
    // File i has i + 1 prints; material "M<k>" gets k records over 11 materials.
    int record = 0;
    for (int i = 0; i < 7; ++i) {
        for (int n = 0; n <= i; ++n) {
            // The 28 prints of this loop walk through 13 months, 2026-01 to 2027-01: record % 13
            // runs from 0 to 12, and month 13 is the January of the next year.
            const int month = 1 + record % 13;
            const std::string printed_at =
                (month == 13
                     ? std::string("2027-01")
                     : "2026-" + std::string(month < 10 ? "0" : "") + std::to_string(month)) +
                "-15T12:00:00";
            // The material is empty here: these 28 records outnumber the 11 of M11, yet no empty
            // label appears in the ranking.
            add_print(files[i], printed_at, "");
            ++record;
        }
    }
    // These prints, 1 + 2 + ... + 11 = 66, go to files[0], in a month older than the ones above.
    for (int k = 1; k <= 11; ++k) {
        for (int n = 0; n < k; ++n)
            add_print(files[0], "2025-06-01T08:00:00", "M" + std::to_string(k));
    }
    add_print(9999, "2025-06-01T08:00:00", "M1");  // its file row is gone

    const Json charts = client().get("/api/stats/charts").json();
    std::vector<std::string> materials;
    for (const Json& element : charts["material_ranking"]) materials.push_back(element["label"]);
    EXPECT_EQ(materials, (std::vector<std::string>{"M11", "M10", "M9", "M8", "M7", "M6", "M5", "M4",
                                                   "M3", "M2"}));
    EXPECT_EQ(charts["material_ranking"][9]["value"], 2);

    const Json most = charts["most_printed"];
    ASSERT_EQ(most.size(), 5u);
    EXPECT_EQ(
        most[0],
        Json({{"id", files[0]}, {"name", "m0.3mf"}, {"thumb", "sub/t0.png"}, {"count", 1 + 66}}));
    EXPECT_EQ(most[1], Json({{"id", files[6]}, {"name", "m6.3mf"}, {"thumb", ""}, {"count", 7}}));
    // After files[0] with its 67 prints come files[6], [5], [4] and [3] with 7, 6, 5 and 4, so
    // fifth place goes to files[3].
    EXPECT_EQ(most[4]["id"], files[3]);

    const Json timeline = charts["print_timeline"];
    ASSERT_EQ(timeline.size(), 12u);
    // With 2025-06 there are fourteen months; the latest twelve leave out 2025-06 and 2026-01.
    EXPECT_EQ(timeline.front()["label"], "2026-02");
    EXPECT_EQ(timeline.back()["label"], "2027-01");
}

// A file removed (by a scan, by the trash) between the ranking of the most
// printed files and the reading of their names made the charts answer 500:
// the figures now come from one snapshot, in which the file is still there.
TEST_F(HealthRoutes, ChartsKeepAFileRemovedWhileTheyAreRead) {
    FileRow printed_row("/lib");
    printed_row.named("gone.stl");
    const std::int64_t printed = printed_row.insert();
    add_print(printed, "2026-03-01T10:00:00", "PLA");
    // The callback runs inside the request, after the ranking and before the names are read, and
    // removes the print records and then the file.
    routes::health::set_charts_ranking_pause([printed] {
        test_support::execute("DELETE FROM print_log WHERE file_id = ?", {printed});
        test_support::execute("DELETE FROM stl_files WHERE id = ?", {printed});
    });
    const auto answer = client().get("/api/stats/charts");
    // Cleared before the ASSERT_EQ, which returns on failure and would leave the callback set.
    routes::health::set_charts_ranking_pause({});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["most_printed"],
              Json::parse(R"([{"id":)" + std::to_string(printed) +
                          R"(,"name":"gone.stl","thumb":"","count":1}])"));
    // Shows that the callback ran: without it the answer would look the same, but the row would
    // still be there.
    EXPECT_EQ(count_rows("stl_files"), 0);
}

// The charts are read again only when the database changed: a change by any
// connection, of this process or another, shows in the next answer.
TEST_F(HealthRoutes, ChartsFollowEveryChange) {
    const auto formats = [&] { return client().get("/api/stats/charts").json()["format_dist"]; };
    EXPECT_EQ(formats(), Json::array());
    FileRow("/lib").type("3mf").insert();
    EXPECT_EQ(formats(), Json::parse(R"([{"label":"3MF","value":1}])"));
    EXPECT_EQ(formats(), Json::parse(R"([{"label":"3MF","value":1}])"));
    // First a change through a session, then one through a separately opened connection; neither
    // goes through a route, so the new chart depends on the change being noticed in the database
    // itself.
    core::database::db_session([](core::database::Connection& conn) {
        conn.execute("UPDATE stl_files SET file_type = 'obj'");
        conn.commit();
    });
    EXPECT_EQ(formats(), Json::parse(R"([{"label":"OBJ","value":1}])"));
    core::database::Connection other = core::database::get_db();
    other.execute("DELETE FROM stl_files");
    other.commit();
    EXPECT_EQ(formats(), Json::array());
}

}  // namespace
}  // namespace health_test
