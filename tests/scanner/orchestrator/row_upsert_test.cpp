/*
 * Checks how a scanned file's metadata and file status are written to its database row, and the
 * small conversions this relies on: mesh error text, timestamps, file status and JSON scalars to
 * SQL values. The row tests write through one connection and read back through another, so each
 * commits before it reads. They separate columns that a rewrite replaces from those it must leave
 * alone, such as the user's tags and rating. The conversion tests run mostly from tables of inputs
 * and expected results and need no database.
 */
#include "scanner/orchestrator/row_upsert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/scan_fixture.h"

namespace {

using namespace scanner::orchestrator;
using core::sqlite::Value;
using scan_test::Json;

FileStatus status_of(std::int64_t size) {
    FileStatus status;
    status.size = size;
    // Times are pairs of seconds and nanoseconds: modification is 100 seconds and 250 microseconds
    // after creation, so swapping the two would show.
    status.created = {1'700'000'000, 0};
    status.modified = {1'700'000'100, 250'000};
    return status;
}

// The base record holds just the triangle count, box and center. Extra pairs are assigned by key,
// so they add a member or replace one, as the short box below does.
Json meta_with(std::initializer_list<std::pair<const char*, Json>> extra = {}) {
    Json meta = {{"triangle_count", 12}, {"bbox", {12.34567, 0.0004, 3}}, {"center", {1, 2, 3}}};
    for (const auto& [key, value] : extra) meta[key] = value;
    return meta;
}

class RowUpsertTest : public scan_test::ScanTest {
  protected:
    Json row(const std::string& path) {
        // This is a connection of its own, so it sees only committed changes. The path must have a
        // row, because front() on an empty result is undefined.
        auto conn = db();
        return conn.execute("SELECT * FROM stl_files WHERE filepath = ?", {Value(path)})
            .front()
            .to_json();
    }
};

TEST_F(RowUpsertTest, NewPathGetsTheValuesAndTheSchemaDefaults) {
    auto conn = db();
    _upsert_stl_file(conn, "/lib/sub/Gear.stl", "0a1b", meta_with(), "Gear_0a1b.png",
                     status_of(684), "/lib");
    conn.commit();

    const Json stored = row("/lib/sub/Gear.stl");
    EXPECT_EQ(stored["filename"], "Gear.stl");
    EXPECT_EQ(stored["directory"], "/lib/sub");
    EXPECT_EQ(stored["library_folder"], "/lib");
    EXPECT_EQ(stored["filesize"], 684);
    EXPECT_EQ(stored["file_hash"], "0a1b");
    EXPECT_EQ(stored["is_binary"], 1);
    EXPECT_EQ(stored["file_type"], "stl");
    EXPECT_EQ(stored["vertex_count"], 0);
    EXPECT_EQ(stored["object_count"], 1);
    // Box sizes are stored to three decimals: 12.34567 becomes 12.346 and 0.0004 becomes 0.0.
    EXPECT_EQ(stored["bbox_x"], 12.346);
    EXPECT_EQ(stored["bbox_y"], 0.0);
    EXPECT_EQ(stored["bbox_z"], 3.0);
    EXPECT_EQ(stored["tmf_title"], "");
    EXPECT_EQ(stored["tmf_objects"], "[]");
    EXPECT_EQ(stored["tmf_profiles"], "[]");
    EXPECT_EQ(stored["geometry_parsed"], 1);
    EXPECT_EQ(stored["mesh_errors"], "");
    EXPECT_EQ(stored["voxel_grid"], 0);
    EXPECT_EQ(stored["file_created_at"], file_time_text({1'700'000'000, 0}));
    EXPECT_EQ(stored["file_modified_at"], file_time_text({1'700'000'100, 250'000}));
    EXPECT_EQ(stored["seen"], 1);
    EXPECT_EQ(stored["hidden"], 0);
    EXPECT_EQ(stored["rating"], 0);
    EXPECT_EQ(stored["favorite"], 0);
    EXPECT_EQ(stored["tags"], "[]");
}

TEST_F(RowUpsertTest, RewriteKeepsIdentityPlacementCreationAndTheUsersColumns) {
    auto conn = db();
    // The stored name and directory deliberately disagree with the path, and seen is 0 where a new
    // row gets 1. A rewrite that derived these columns again would therefore change them and fail
    // the comparison.
    conn.execute(
        "INSERT INTO stl_files (filepath, filename, directory, file_created_at, tags, favorite, "
        "rating, color_label, notes, hidden, seen, thumbnail_path) VALUES ('/lib/a.stl', "
        "'old.stl', "
        "'/old', 'then', '[\"t\"]', 1, 5, 'blue', 'note', 1, 0, 'a_old.png')");
    conn.commit();
    const Json before = row("/lib/a.stl");

    const Json meta = meta_with({{"is_binary", false},
                                 {"file_type", "obj"},
                                 {"vertex_count", 7},
                                 {"object_count", 3},
                                 {"title", "T"},
                                 {"objects", Json::array({{{"name", "Zahnrad ä"}}})},
                                 {"geometry_parsed", 0},
                                 {"voxel_grid", -9'223'372'036'854'775'807LL},
                                 {"non_manifold_edges", 12},
                                 {"degenerate_tris", 3}});
    _upsert_stl_file(conn, "/lib/a.stl", std::nullopt, meta, std::nullopt, status_of(99), "/lib2");
    conn.commit();

    const Json after = row("/lib/a.stl");
    for (const char* kept : {"id", "filename", "directory", "file_created_at", "tags", "favorite",
                             "rating", "color_label", "notes", "hidden", "seen"}) {
        EXPECT_EQ(after[kept], before[kept]) << kept;
    }
    // An absent hash or thumbnail overwrites the old value with NULL; it does not mean "keep what
    // is there".
    EXPECT_TRUE(after["file_hash"].is_null());
    EXPECT_TRUE(after["thumbnail_path"].is_null());
    EXPECT_EQ(after["library_folder"], "/lib2");
    EXPECT_EQ(after["is_binary"], 0);
    EXPECT_EQ(after["file_type"], "obj");
    EXPECT_EQ(after["object_count"], 3);
    // The stored text has a space after each colon and escapes non-ASCII characters, unlike the
    // default output of dump().
    EXPECT_EQ(after["tmf_objects"], "[{\"name\": \"Zahnrad \\u00e4\"}]");
    EXPECT_EQ(after["geometry_parsed"], 0);
    EXPECT_EQ(after["voxel_grid"], -9'223'372'036'854'775'807LL);
    EXPECT_EQ(after["mesh_errors"], "{\"non_manifold\": 12, \"flipped\": 0, \"degenerate\": 3}");
}

TEST_F(RowUpsertTest, RecordWithoutTriangleCountThrowsAndChangesNothing) {
    auto conn = db();
    _upsert_stl_file(conn, "/lib/a.stl", "h", meta_with(), "a_h.png", status_of(1), "/lib");
    conn.commit();
    Json meta = meta_with();
    meta.erase("triangle_count");
    // Both bad records, one without a triangle count and one with a two-value box, must throw
    // before anything is written. The commit afterwards would make a partial write visible as a
    // changed hash.
    EXPECT_ANY_THROW(_upsert_stl_file(conn, "/lib/a.stl", "h2", meta, "x.png", status_of(2), "/x"));
    Json short_box = meta_with({{"bbox", {1, 2}}});
    EXPECT_ANY_THROW(
        _upsert_stl_file(conn, "/lib/a.stl", "h2", short_box, "x.png", status_of(2), "/x"));
    conn.commit();
    EXPECT_EQ(row("/lib/a.stl")["file_hash"], "h");
}

TEST(MeshErrorsTest, SummarisesTheThreeCountersOrNothing) {
    // The text is empty when all three counters are zero or absent. One non-zero counter is enough
    // to list all three, with absent ones as 0.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), ""},
        {{{"non_manifold_edges", 0}, {"flipped_normals", 0}, {"degenerate_tris", 0}}, ""},
        {{{"non_manifold_edges", 12}, {"degenerate_tris", 3}},
         R"({"non_manifold": 12, "flipped": 0, "degenerate": 3})"},
        {{{"flipped_normals", 1}}, R"({"non_manifold": 0, "flipped": 1, "degenerate": 0})"},
    };
    for (const auto& [meta, expected] : cases) {
        EXPECT_EQ(_build_mesh_errors(meta), expected) << meta.dump();
    }
}

TEST(FileTimeTextTest, LocalTimeToTheNearestMicrosecond) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Nanoseconds are rounded to microseconds with halves going to the even digit, so 1,500 and
    // 2,500 both give 2. A result of zero drops the fraction, and 999,999,600 carries into the
    // next second.
    const std::vector<std::pair<timespec, std::string>> cases = {
        {{1'709'285'400, 0}, "2024-03-01T09:30:00"},
        {{1'709'285'400, 250'000}, "2024-03-01T09:30:00.000250"},
        {{1'709'285'400, 999}, "2024-03-01T09:30:00.000001"},
        {{1'709'285'400, 1'500}, "2024-03-01T09:30:00.000002"},
        {{1'709'285'400, 2'500}, "2024-03-01T09:30:00.000002"},
        {{1'709'285'400, 400}, "2024-03-01T09:30:00"},
        {{1'709'285'400, 999'999'600}, "2024-03-01T09:30:01"},
    };
    for (const auto& [when, expected] : cases) {
        EXPECT_EQ(file_time_text(when), expected) << when.tv_nsec;
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(FileStatusTest, ReadsSizeAndTimesAndFailsForAMissingFile) {
    test_support::TempFolder folder;
    scan_test::write_bytes(folder / "a.stl", 321);
    const FileStatus status = read_file_status((folder / "a.stl").string());
    EXPECT_EQ(status.size, 321);
    EXPECT_GT(status.modified.tv_sec, 0);
    // One second of slack allows for small differences between the two clocks' readings.
    EXPECT_LE(status.created.tv_sec, status.modified.tv_sec + 1);
    EXPECT_THROW(read_file_status((folder / "gone.stl").string()),
                 std::filesystem::filesystem_error);
}

TEST(SqlValueTest, EveryJsonScalarKeepsItsValue) {
    using Type = Value::Type;
    const struct {
        const char* json;
        Type type;
        double number;  // the value as a number, for the numeric cases
    } cases[] = {
        {"null", Type::Null, 0},
        {"true", Type::Integer, 1},
        {"-9223372036854775808", Type::Integer, -9223372036854775808.0},
        {"9223372036854775807", Type::Integer, 9223372036854775807.0},
        // Beyond a signed 64-bit integer: kept as a real, never wrapped to a negative number.
        {"9223372036854775808", Type::Real, 9223372036854775808.0},
        {"18446744073709551615", Type::Real, 18446744073709551615.0},
        {"2.5", Type::Real, 2.5},
    };
    for (const auto& c : cases) {
        const Value value = sql_value(Json::parse(c.json));
        // A wrong type ends the test here, before an accessor for another type is called.
        ASSERT_EQ(value.type(), c.type) << c.json;
        if (c.type == Type::Integer) {
            // Both sides are compared as doubles, so the largest integer and its expected value
            // both become 2 to the power of 63.
            EXPECT_EQ(static_cast<double>(value.as_int()), c.number) << c.json;
        }
        if (c.type == Type::Real) {
            EXPECT_EQ(value.as_real(), c.number) << c.json;
        }
    }
    EXPECT_EQ(sql_value(Json("text")).as_text(), "text");
}

}  // namespace
