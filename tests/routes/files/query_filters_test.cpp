/*
 * Checks how a set of file filters turns into SQL joins, a WHERE clause and bound parameters, and
 * how unusable numbers end in an HTTP 400. The builder's result is compared as exact text, so the
 * order of conditions and parameters is part of what is tested. refusal() turns a thrown HttpError
 * into a string, which lets tables of bad values be checked like tables of good ones. The tests up
 * to the sort rules are pure calls; the print count test runs against a database.
 */
#include "routes/files/query_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/database.h"
#include "http/response.h"
#include "routes/database_routes.h"

namespace {

using core::sqlite::Params;
using core::sqlite::Value;
using routes::files::FileFilters;
using routes::files::FileQueryParts;

// Expected at the end of the WHERE clause unless the ids filter is set, even without a usable
// number, or the file type filter names gcode. Filtering for STL and 3mf keeps it.
constexpr const char* kNoGcode = "f.file_type != 'gcode'";

// One row of the builder table. The rows are positional, and filters left out of a row keep their
// defaults, so a row shows just what it sets.
struct BuilderCase {
    const char* name;
    FileFilters filters;
    std::vector<std::string> joins;
    std::string where;
    Params params;
};

// Parameters bind to the question marks by position, so a step that moves in the builder must move
// its condition and its parameter together. The row with every filter fixes the whole sequence,
// from ids first to hidden last.
TEST(FileQueryParts, BuildsConditionsInTheirOrder) {
    // The directory rows show a prefix match done as a range. "/lib/a_b//" loses its trailing
    // slashes and yields "/lib/a_b" for the folder itself, then "/lib/a_b/" up to but excluding
    // "/lib/a_b0" for what lies below. The bound works because '0' follows '/' directly in ASCII,
    // and the underscore stays a plain character, which it would not be in LIKE. For the root the
    // range runs from "/" to "0".
    const std::vector<BuilderCase> cases = {
        {"nothing", {}, {}, std::string("WHERE f.hidden = 0 AND ") + kNoGcode, {}},
        {"ids with blanks, letters and empty pieces",
         {.ids = "3, ,7,x,,12"},
         {},
         "WHERE f.id IN (SELECT value FROM json_each(?)) AND f.hidden = 0",
         {"[3,7,12]"}},
        {"ids without a number still lift the G-code exclusion",
         {.ids = "x"},
         {},
         "WHERE f.hidden = 0",
         {}},
        {"several file types",
         {.filetype = "STL, ,3mf ,"},
         {},
         std::string("WHERE LOWER(f.file_type) IN (?,?) AND f.hidden = 0 AND ") + kNoGcode,
         {"stl", "3mf"}},
        {"one file type naming gcode",
         {.filetype = " GCode"},
         {},
         "WHERE LOWER(f.file_type) = ? AND f.hidden = 0",
         {"gcode"}},
        {"a single comma",
         {.filetype = ","},
         {},
         std::string("WHERE f.hidden = 0 AND ") + kNoGcode,
         {}},
        {"flags other than 1",
         {.favorite = "true", .new_ = "yes", .printed = "01", .has_gcode = " 1"},
         {},
         std::string("WHERE f.hidden = 0 AND ") + kNoGcode,
         {}},
        {"tag before category",
         {.tag = "2", .category = " 5 "},
         {"JOIN file_tags ft ON f.id = ft.file_id", "JOIN file_categories fc ON f.id = fc.file_id"},
         std::string("WHERE ft.tag_id = ? AND fc.category_id = ? AND f.hidden = 0 AND ") + kNoGcode,
         {2, 5}},
        {"directory by exact prefix",
         {.directory = "/lib/a_b//"},
         {},
         std::string("WHERE (f.directory = ? OR (f.directory >= ? AND f.directory < ?)) AND "
                     "f.hidden = 0 AND ") +
             kNoGcode,
         {"/lib/a_b", "/lib/a_b/", "/lib/a_b0"}},
        {"the root directory",
         {.directory = "/"},
         {},
         std::string("WHERE (f.directory = ? OR (f.directory >= ? AND f.directory < ?)) AND "
                     "f.hidden = 0 AND ") +
             kNoGcode,
         {"/", "/", "0"}},
        {"every filter",
         {.folder = "L",
          .directory = "/d",
          .search = "a%",
          .favorite = "1",
          .rating = "4",
          .tag = "1",
          .category = "2",
          .material = "PLA",
          .filetype = "stl",
          .new_ = "1",
          .ids = "9",
          .printed = "1",
          .has_gcode = "1",
          .printer = "P",
          .nozzle = "0.4"},
         {"JOIN file_tags ft ON f.id = ft.file_id", "JOIN file_categories fc ON f.id = fc.file_id"},
         "WHERE f.id IN (SELECT value FROM json_each(?)) AND f.library_folder = ? AND "
         "(f.directory = ? OR (f.directory >= ? AND f.directory < ?)) AND f.filename LIKE ? AND "
         "f.favorite = 1 AND f.rating = ? AND ft.tag_id = ? AND fc.category_id = ? AND "
         "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND filament_type = ? AND "
         "embedded_in_3mf = 1) AND LOWER(f.file_type) = ? AND f.seen = 0 AND "
         "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id) AND "
         "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND embedded_in_3mf = 1) AND "
         "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND printer_model = ?) AND "
         "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND nozzle_diameter = ?) AND "
         "f.hidden = 0",
         {"[9]", "L", "/d", "/d/", "/d0", "%a%%", 4, 1, 2, "PLA", "stl", "P", 0.4}},
    };
    for (const BuilderCase& c : cases) {
        const FileQueryParts parts = routes::files::_build_file_query_parts(c.filters);
        EXPECT_EQ(parts.joins, c.joins) << c.name;
        EXPECT_EQ(parts.where_sql, c.where) << c.name;
        // Types count as well as values: rating, tag and category are expected as integers, nozzle
        // as a floating-point number.
        EXPECT_EQ(parts.params, c.params) << c.name;
    }
}

// The detail of the HTTP error a call throws, or "" when it does not throw.
template <class F>
std::string refusal(F&& call) {
    // Exceptions of other types are not caught here, so they leave the helper and gtest fails the
    // test.
    try {
        call();
    } catch (const http::HttpError& e) {
        return std::to_string(e.status()) + " " + e.detail().get<std::string>();
    }
    // No expected detail is empty, so a call that wrongly succeeds fails the comparison.
    return "";
}

// With several bad values the earliest step decides: rating "4.5" is reported before tag "x", and
// tag "0x10" before nozzle "0,4". A rating of blanks is an error, not an absent filter, and twenty
// nines exceed 64 bits and are refused rather than clamped.
TEST(FileQueryParts, ReportsTheFirstBadNumberInStepOrder) {
    const struct {
        FileFilters filters;
        std::string detail;
    } cases[] = {
        {{.rating = "4.5", .tag = "x"}, "400 Ungültiger Filterwert für rating"},
        {{.rating = "   "}, "400 Ungültiger Filterwert für rating"},
        {{.tag = "0x10", .nozzle = "0,4"}, "400 Ungültiger Filterwert für tag"},
        {{.category = "3.0"}, "400 Ungültiger Filterwert für category"},
        {{.nozzle = "0,4"}, "400 Ungültiger Filterwert für nozzle"},
        {{.rating = "99999999999999999999"}, "400 Ungültiger Filterwert für rating"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { routes::files::_build_file_query_parts(c.filters); }), c.detail);
    }
}

// Surrounding whitespace, a sign, leading zeros and single underscores between digits are
// accepted, so "1_0" reads as 10. The last bad entry is an Arabic-Indic digit, which must be
// refused too.
TEST(FilterNumbers, ReadIntegersAsPythonIntDoes) {
    const struct {
        const char* text;
        std::int64_t value;
    } good[] = {{" 4 ", 4}, {"\t-3\n", -3}, {"+5", 5}, {"1_0", 10}, {"007", 7}, {"0", 0}};
    for (const auto& c : good) {
        EXPECT_EQ(routes::files::_parse_int_filter(c.text, "rating"), c.value) << c.text;
    }
    for (const char* bad :
         {"", " ", "4.5", "3.0", "1e3", "0x10", "1__0", "_1", "1_", "+", "- 1", "4 5", "١"}) {
        // The second argument is the filter name that reappears in the message, here "tag".
        EXPECT_EQ(refusal([&] { routes::files::_parse_int_filter(bad, "tag"); }),
                  "400 Ungültiger Filterwert für tag")
            << bad;
    }
}

// Unlike integers, values out of range are not refused: "1e400" becomes infinity and "1e-400"
// becomes zero. The bad list holds texts that C's strtod would take at least in part, such as
// "0x1p3" and the "inf" of "infinite", so a bare strtod call would not do.
TEST(FilterNumbers, ReadFloatsAsPythonFloatDoes) {
    const struct {
        const char* text;
        double value;
    } good[] = {{"0.4", 0.4},        {".4", 0.4},       {"4e-1", 0.4},
                {" 4 ", 4.0},        {"4.", 4.0},       {"1_0.2_5", 10.25},
                {"-2E+2", -200},     {"inf", INFINITY}, {"-Infinity", -INFINITY},
                {"1e400", INFINITY}, {"1e-400", 0.0}};
    for (const auto& c : good) {
        EXPECT_EQ(routes::files::_parse_float_filter(c.text, "nozzle"), c.value) << c.text;
    }
    // NaN is unequal to itself, so it cannot be a row of the table compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(routes::files::_parse_float_filter(" NaN ", "nozzle")));
    for (const char* bad :
         {"", "0,4", ".", "e5", "1e", "1e+", "0x1p3", "_1", "1_.5", "4 .0", "infinite", "--1"}) {
        EXPECT_EQ(refusal([&] { routes::files::_parse_float_filter(bad, "nozzle"); }),
                  "400 Ungültiger Filterwert für nozzle")
            << bad;
    }
}

TEST(FileQueryHelpers, NormalisePathsAndSort) {
    // The root keeps one slash instead of becoming empty, and backslashes are not treated as
    // separators.
    const std::pair<const char*, const char*> paths[] = {
        {"/lib/a/", "/lib/a"}, {"/lib/a///", "/lib/a"}, {"/", "/"}, {"//", "/"}, {"", ""},
        {"a\\b\\", "a\\b\\"},  {"rel/", "rel"},
    };
    for (const auto& [in, out] : paths)
        EXPECT_EQ(routes::files::_normalize_path_for_compare(in), out) << in;

    // The direction is descending for exactly "desc"; "DESC" and "x" both give ASC. A sort text
    // that is no known key falls back to f.filename, so the DROP TABLE text never becomes part of
    // the column.
    const struct {
        const char* sort;
        const char* order;
        const char* column;
        const char* direction;
    } sorts[] = {{"triangles", "desc", "f.triangle_count", "DESC"},
                 {"size", "asc", "f.filesize", "ASC"},
                 {"date", "x", "f.file_modified_at", "ASC"},
                 {"rating", "desc", "f.rating", "DESC"},
                 {"Name", "DESC", "f.filename", "ASC"},
                 {"f.id; DROP TABLE x", "desc", "f.filename", "DESC"}};
    for (const auto& c : sorts) {
        const auto sql = routes::files::_get_sort_sql(c.sort, c.order);
        EXPECT_EQ(sql.column, c.column) << c.sort;
        EXPECT_EQ(sql.direction, c.direction) << c.sort;
    }
}

// Registers no routes, because the test calls the query helper directly and needs just the
// database.
class PrintCounts : public test_support::RoutesOnDatabase {
  protected:
    PrintCounts() : RoutesOnDatabase([](http::Router&) {}) {}
};

TEST_F(PrintCounts, CountsOnlyFilesWithPrintsAcrossChunks) {
    std::vector<std::int64_t> ids;
    core::database::db_session([&](core::database::Connection& conn) {
        for (int i = 0; i < 1200; ++i) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory) VALUES (?, 'f', '/m')",
                {"/m/" + std::to_string(i)});
            // Must be read before the next insert on this connection, which would replace the
            // value.
            ids.push_back(conn.last_insert_rowid());
        }
        conn.commit();
    });
    // Three prints for one file and one for another far down the list, so counts from separate
    // chunks have to end up in one map.
    for (std::int64_t id : {ids[6], ids[6], ids[6], ids[1100]}) {
        test_support::execute("INSERT INTO print_log (file_id, printed_at) VALUES (?, 'x')", {id});
    }
    const auto counts = core::database::db_session([&](core::database::Connection& conn) {
        // An empty id list must give an empty map. EXPECT suits this lambda, since a fatal ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(routes::files::_load_print_counts(conn, {}).empty());
        return routes::files::_load_print_counts(conn, ids);
    });
    // The other 1198 files have no entry at all, so a caller must read a missing id as zero
    // prints.
    EXPECT_EQ(counts, (std::map<std::int64_t, std::int64_t>{{ids[6], 3}, {ids[1100], 1}}));
}

}  // namespace
