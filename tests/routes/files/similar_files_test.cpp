/*
 * Checks how files similar to a given one are found: the ratio that compares two names, the key a
 * name is reduced to, and the route that scores, ranks and cuts the candidates. Ratio and key are
 * called directly, while the route answers from rows the fixture writes into the test database.
 * Expected scores and the digest at the end are fixed numbers, so a change to a weight, a bound or
 * the sort order shows up as a different answer.
 */
#include "routes/files/similar_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/database_routes.h"
#include "routes/files.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::execute;

// Ratios as Python's difflib.SequenceMatcher(None, a, b).ratio() gives them.
TEST(SequenceMatcherRatio, MatchesDifflib) {
    // From 200 characters on, difflib lets no very frequent character of the second string start a
    // matching block. In as + "b" against "b" + as only the b can start one, and it has no equal
    // neighbours to grow into, so 2 * 1 / 502 is left.
    const std::string as(250, 'a'), xyz = [] {
        std::string t;
        for (int i = 0; i < 80; ++i) t += "xyz";
        return t;
    }();
    std::string zyx, ab, ba;
    for (int i = 0; i < 80; ++i) zyx += "zyx";
    for (int i = 0; i < 150; ++i) ab += "ab", ba += "ba";
    // The ratio is twice the matched characters over the sum of both lengths: benchy against
    // benchy_v2 matches 6, so 12 / 15 = 0.8. Characters are code points, not bytes: gehäuse
    // against gehause gives 12 / 14, where bytes would give 12 / 15.
    const struct {
        std::string a, b;
        double ratio;
    } cases[] = {
        {"benchy", "benchy_v2", 0.8},
        {"", "abc", 0.0},
        {"", "", 1.0},
        {"abc", "", 0.0},
        {"halter", "halterung links", 0.5714285714285714},
        {"abcd", "bcda", 0.75},
        {"gehäuse", "gehause", 0.8571428571428571},
        {"tisch", "stich", 0.8},
        // 200 characters or more: the popular ones match only by growing a block.
        {as + "b", "b" + as, 0.00398406374501992},
        {xyz, zyx, 0.0},
        {ab + "c", "c" + ba, 0.0033222591362126247},
    };
    for (const auto& c : cases) {
        // Compared exactly, not within a tolerance: the result must equal the listed double to the
        // last bit.
        EXPECT_EQ(routes::files::sequence_matcher_ratio(c.a, c.b), c.ratio) << c.a << " | " << c.b;
    }
}

TEST(SimilarNameKey, DropsTheLastExtensionAndLowers) {
    // A dot starts an extension only with something on both sides of it, so .hidden and name. stay
    // whole, and part.gcode.3mf loses just .3mf. Lowering reaches beyond ASCII, as the Ä shows.
    const std::pair<const char*, const char*> cases[] = {
        {"Benchy.STL", "benchy"}, {"part.gcode.3mf", "part.gcode"},
        {".hidden", ".hidden"},   {"name.", "name."},
        {"README", "readme"},     {"ÄRGER.stl", "ärger"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(routes::files::name_key(name), key) << name;
}

class SimilarFiles : public test_support::RoutesOnDatabase {
  protected:
    SimilarFiles() : RoutesOnDatabase(routes::files::add_routes) {}

    // Inserts one row and returns its id. The hidden flag is appended to the stored path, so a
    // visible and a hidden file of one name get different paths. Only other.stl gets a thumbnail.
    std::int64_t add(const std::string& name, double x, double y, double z,
                     core::sqlite::Value triangles, std::int64_t size, long long grid,
                     int hidden = 0, const char* type = "stl") {
        return core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, file_type, bbox_x, bbox_y, "
                "bbox_z, triangle_count, filesize, voxel_grid, hidden, thumbnail_path) VALUES "
                "(?, ?, '/m', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {"/m/" + name + std::to_string(hidden), name, type, x, y, z, triangles,
                 static_cast<long long>(size), grid, hidden,
                 name == "other.stl" ? core::sqlite::Value("o.png") : core::sqlite::Value()});
            const std::int64_t id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }
};

TEST_F(SimilarFiles, ScoresRanksAndCutsTheCandidates) {
    // The reference is itself hidden and is answered all the same; the flag only keeps a file from
    // being a candidate, as the last insert shows.
    const std::int64_t ref = add("Halter_links.stl", 10, 20, 30, 1000, 50000, 15, 1);
    // The same box with its sides in another order still scores 100, so the orientation of a model
    // does not count.
    const std::int64_t same = add("halter_links.3mf", 30, 10, 20, 1000, 50000, 15, 0, "3mf");
    add("Halter_rechts.stl", 12, 20, 30, 2000, 100000, 7);  // 0.8494: just below the bar
    const std::int64_t other = add("other.stl", 10, 20, 30, 1000, 50000, 15);
    // Without box, triangles or grid the equal name alone carries the score to 100. The empty type
    // comes back as stl.
    const std::int64_t sliced = add("halter_links.gcode", 0, 0, 0, nullptr, 50000, 0, 0, "");
    add("zzz.stl", 10, 20, 30, 1000, 50000, -1);
    const std::int64_t near = add("Halter_link.stl", 10, 20, 31, 1100, 52000, -2);
    // The lowest 64-bit integer plus 15 has the sign bit and the four low bits set, one bit more
    // than the reference's 15.
    const std::int64_t grip =
        add("Griff.stl", 10, 20, 30, 1000, 50000, -9223372036854775807LL - 1 + 15);
    add("halter_links.stl", 10, 20, 30, 1000, 50000, 15, 1);  // hidden

    const auto entry = [](std::int64_t id, const char* name, const char* type, Json triangles,
                          Json thumbnail, int score) {
        return Json{{"id", id},
                    {"filename", name},
                    {"file_type", type},
                    {"triangle_count", triangles},
                    {"thumbnail", thumbnail},
                    {"similarity_score", score}};
    };
    // Falling score; of the two entries at 100 the one inserted first leads. ordered_json also
    // compares the order of the members.
    const Json all = {entry(same, "halter_links.3mf", "3mf", 1000, nullptr, 100),
                      entry(sliced, "halter_links.gcode", "stl", nullptr, nullptr, 100),
                      entry(other, "other.stl", "stl", 1000, "/api/thumbnails/o.png", 90),
                      entry(grip, "Griff.stl", "stl", 1000, nullptr, 88),
                      entry(near, "Halter_link.stl", "stl", 1100, nullptr, 64)};
    const std::string url = "/api/files/" + std::to_string(ref) + "/similar";
    EXPECT_EQ(client().get(url + "?limit=100").json(), all);
    EXPECT_EQ(client().get(url).json(), all);
    EXPECT_EQ(client().get(url + "?limit=2").json(), Json({all[0], all[1]}));
    EXPECT_EQ(client().get(url + "?limit=0").json(), Json::array());
    // A negative limit cuts from the end like a Python slice: -2 of 5 entries leaves 3, while -5
    // and the lowest 64-bit value leave none.
    EXPECT_EQ(client().get(url + "?limit=-2").json(), Json({all[0], all[1], all[2]}));
    EXPECT_EQ(client().get(url + "?limit=-5").json(), Json::array());
    EXPECT_EQ(client().get(url + "?limit=-9223372036854775808").json(), Json::array());
}

TEST_F(SimilarFiles, AnswersUnknownIdsAndBadValues) {
    const http::TestResponse missing = client().get("/api/files/42/similar");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json(), Json({{"detail", "Datei nicht gefunden"}}));
    EXPECT_EQ(client().get("/api/files/x/similar").status, 422);
    // This test adds no file, so 422 instead of 404 shows that the limit is parsed before the id
    // is looked up.
    EXPECT_EQ(client().get("/api/files/1/similar?limit=a").status, 422);
}

}  // namespace

// The candidates whose name match, at its bound, cannot qualify are no
// longer scored by the matcher: every answer stays as it was. A generated
// library of names that share words, digits, umlauts, long and empty names,
// with and without geometry; the answers of every fourth file as reference,
// as the full scoring of every candidate gave them (their digest, and how
// many entries they hold).
TEST_F(SimilarFiles, TheNameBoundKeepsEveryAnswer) {
    const char* const words[] = {"halter",  "Halterung", "gehäuse", "Gehause", "benchy",
                                 "zahnrad", "Ärger",     "clip",    "deckel",  "box"};
    std::uint64_t seed = 12345;
    // A linear congruential generator with a fixed seed, wrapping at 64 bits and giving out its
    // upper bits. Each call moves the state, so adding, dropping or moving a single one changes
    // the library after it, and with it the digest.
    const auto next = [&seed](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 240; ++i) {
        std::string name = words[next(10)];
        if (next(2)) name += "_" + std::string(words[next(10)]);
        if (next(3)) name += "_" + std::to_string(next(40));
        if (i % 37 == 0) name = std::string(200 + next(20), "ab"[next(2)]) + name;
        // Has to follow the line above: at i = 0 both apply and the empty name wins.
        if (i % 53 == 0) name = "";
        name += "." + std::to_string(i);  // each its own path
        const bool geometry = next(4) != 0;
        ids.push_back(add(name + (next(2) ? ".stl" : ".3mf"), 10 + next(5), 20 + next(5),
                          30 + next(5),
                          geometry ? core::sqlite::Value(static_cast<long long>(1000 + next(900)))
                                   : core::sqlite::Value(),
                          static_cast<std::int64_t>(40000 + next(30000)),
                          static_cast<long long>(next(4) ? next(1ULL << 20) : 0)));
    }
    std::string answers;
    std::size_t entries = 0;
    for (std::size_t i = 0; i < ids.size(); i += 4) {
        const Json answer =
            client().get("/api/files/" + std::to_string(ids[i]) + "/similar?limit=50").json();
        entries += answer.size();
        answers += answer.dump() + "\n";
    }
    std::uint64_t digest = 14695981039346656037ULL;  // FNV-1a
    // Read as unsigned char, because a negative char would spread its sign over the upper bits of
    // the digest.
    for (unsigned char c : answers) digest = (digest ^ c) * 1099511628211ULL;
    EXPECT_EQ(entries, 624u);
    EXPECT_EQ(digest, 12992007727165062948ULL) << answers.substr(0, 2000);
}
