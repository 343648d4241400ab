/*
 * Tests the duplicates route against rows written straight into the table: each test inserts
 * files, asks the route over the test client and compares the JSON answer in content and in order.
 * The tests go from rows that form no group, over the shape of a group and its members, to the
 * order of ties. Ids follow insertion, so the order of the inserts within a test is part of its
 * data.
 */
#include <gtest/gtest.h>

#include "routes/database_routes.h"
#include "routes/duplicates.h"

namespace {

using test_support::execute;

class DuplicateGroups : public test_support::RoutesOnDatabase {
  protected:
    DuplicateGroups() : RoutesOnDatabase(routes::duplicates::add_routes) {}

    // The defaults give a visible stl row with a date, no thumbnail and no favorite mark, so a
    // test names only what matters to it. A nullptr is bound as SQL NULL.
    static void row(const std::string& name, const core::sqlite::Value& hash, int hidden = 0,
                    const core::sqlite::Value& modified = "2024-01-02T03:04:05",
                    const core::sqlite::Value& type = "stl",
                    const core::sqlite::Value& thumbnail = nullptr,
                    const core::sqlite::Value& favorite = 0) {
        execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
            "file_hash, file_type, triangle_count, thumbnail_path, file_modified_at, "
            "favorite, rating, hidden) VALUES (?, ?, '/lib/d', '/lib', 10, ?, ?, 4, ?, ?, ?, "
            "2, ?)",
            {"/lib/d/" + name, name, hash, type, thumbnail, modified, favorite, hidden});
    }
};

// A group needs two rows with one hash. NULL and the empty text do not count as hashes, although
// two rows share each of them here.
TEST_F(DuplicateGroups, NoSharedHashGivesNoGroup) {
    row("a.stl", "h1");
    row("b.stl", "h2");
    row("c.stl", nullptr);
    row("d.stl", nullptr);
    row("e.stl", "");
    row("f.stl", "");
    EXPECT_EQ(client().get("/api/duplicates").body,
              R"({"groups":[],"group_count":0,"total_duplicates":0})");
}

TEST_F(DuplicateGroups, GroupsVisibleRowsByHashLargestFirst) {
    row("alpha.stl", "aaa", 0, "2024-05-01T00:00:00");
    row("Zeta.stl", "aaa", 0, "2023-01-01T00:00:00");
    // The third insert, hence id 3 in the record below. Its NULL type is answered as stl, its NULL
    // date as null, and the favorite value 7 as true.
    row("Beta.stl", "aaa", 0, nullptr, nullptr, "x y.png", 7);
    row("hidden.stl", "aaa", 1);
    row("b1.3mf", "bbb", 0, "2022-02-02T00:00:00", "3mf");
    row("b2.3mf", "bbb", 0, "2021-02-02T00:00:00", "");
    // Two visible rows share this text and still form no group. Of the ccc rows only one is
    // visible, which is too few.
    row("bad1.stl", "corrupt");
    row("bad2.stl", "corrupt");
    row("c1.stl", "ccc");
    row("c2.stl", "ccc", 1);

    const auto answer = client().get("/api/duplicates").json();
    EXPECT_EQ(answer["group_count"], 2);
    // Counts the copies beyond the first of each group: (3 - 1) + (2 - 1) = 3.
    EXPECT_EQ(answer["total_duplicates"], 3);
    const auto& first = answer["groups"][0];
    EXPECT_EQ(first["hash"], "aaa");
    EXPECT_EQ(first["count"], 3);
    EXPECT_EQ(first["filesize"], 10);
    EXPECT_EQ(first["oldest_modified"], "");  // one member without a time
    std::vector<std::string> names;
    for (const auto& file : first["files"]) names.push_back(file["filename"]);
    // Names sort by byte value, capitals first: B is 66, Z is 90, a is 97.
    EXPECT_EQ(names, (std::vector<std::string>{"Beta.stl", "Zeta.stl", "alpha.stl"}));
    EXPECT_EQ(first["files"][0].dump(),
              R"({"id":3,"filepath":"/lib/d/Beta.stl","filename":"Beta.stl","directory":"/lib/d",)"
              R"("library_folder":"/lib","filesize":10,"file_hash":"aaa","file_type":"stl",)"
              R"("triangle_count":4,"thumbnail":"/api/thumbnails/x y.png","modified":null,)"
              R"("favorite":true,"rating":2})");
    EXPECT_EQ(first["files"][1]["thumbnail"], nullptr);
    EXPECT_EQ(first["files"][1]["favorite"], false);

    const auto& second = answer["groups"][1];
    EXPECT_EQ(second["hash"], "bbb");
    EXPECT_EQ(second["count"], 2);
    EXPECT_EQ(second["oldest_modified"], "2021-02-02T00:00:00");
    EXPECT_EQ(second["files"][0]["file_type"], "3mf");
    // The empty type of b2.3mf is answered as stl, whatever the file name ends in.
    EXPECT_EQ(second["files"][1]["file_type"], "stl");
    std::vector<std::string> keys;
    for (const auto& [key, value] : second.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"hash", "count", "filesize", "oldest_modified", "files"}));
}

// Groups of one size by hash; members of one name by id, as the hash index
// gave them to the sort (the members are read with their groups now).
TEST_F(DuplicateGroups, TiesKeepTheirOrder) {
    // The folders are not in alphabetical order, so a sort by path would show up as a, m, z.
    for (const char* folder : {"/lib/z", "/lib/a", "/lib/m"}) {
        execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
            "file_hash) VALUES (?, 'same.stl', ?, '/lib', 10, 'kkk')",
            {std::string(folder) + "/same.stl", folder});
    }
    row("p2.stl", "ppp");
    row("n1.stl", "nnn");
    row("n2.stl", "nnn");
    row("p1.stl", "ppp");

    const auto answer = client().get("/api/duplicates").json();
    std::vector<std::string> order;
    for (const auto& group : answer["groups"]) {
        for (const auto& file : group["files"]) {
            order.push_back(group["hash"].get<std::string>() + " " +
                            file["directory"].get<std::string>() + "/" +
                            file["filename"].get<std::string>());
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"kkk /lib/z/same.stl", "kkk /lib/a/same.stl",
                                               "kkk /lib/m/same.stl", "nnn /lib/d/n1.stl",
                                               "nnn /lib/d/n2.stl", "ppp /lib/d/p1.stl",
                                               "ppp /lib/d/p2.stl"}));
    // Two spare copies of kkk and one each of nnn and ppp.
    EXPECT_EQ(answer["total_duplicates"], 4);
}

}  // namespace
