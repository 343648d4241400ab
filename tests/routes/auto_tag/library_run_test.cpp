/*
 * Exercises the two routes that work on the whole library: a run adds suggested links to files,
 * and a cleanup takes away a category's links that its keywords no longer support. A run answers
 * with the number of files changed, a cleanup with the number of links removed. Both judge by the
 * keywords stored at that moment, so the tests change the category rows between calls. The last
 * test also lets a second connection write during a long run.
 */
#include "routes/auto_tag/library_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "routes/auto_tag/auto_tag_fixture.h"

namespace {

using test_support::execute;

// Seeded ids: 1 Mechanisch, 2 Deko, 3 Figuren, 4 Werkzeug, 7 Prototyp.
class LibraryRun : public test_support::AutoTagRoutes {
  protected:
    // The query is appended as it stands, so callers include the question mark.
    std::string run(const std::string& query = "") const {
        return client().post("/api/auto-tag/run" + query, "").body;
    }
    std::string cleanup(int cat_id) const {
        return client().post("/api/auto-tag/cleanup/" + std::to_string(cat_id), "").body;
    }
};

TEST_F(LibraryRun, AddsSuggestedLinksToUnlinkedFiles) {
    const auto benchy = file("Benchy.stl");         // Prototyp
    const auto gear_vase = file("Gear_Vase.stl");   // Mechanisch, Deko
    file("teil.stl");                               // nothing
    file("Clip.stl");                               // one weak hit: below 1.0
    const auto dragon = hidden_file("Dragon.stl");  // Figuren
    const auto wrench = file("Wrench_v2.gcode");    // Werkzeug
    const auto lamp = file("Lampe.stl");            // Deko, but already tagged
    const auto tiny = file("teil2.stl");            // Miniatur by size
    // Two tags differ only in case; the size suggestion has to link the exact spelling, id 2.
    execute("INSERT INTO tags (id, name) VALUES (1, 'Eigen'), (2, 'Miniatur'), (3, 'miniatur')");
    execute("INSERT INTO file_tags VALUES (?, 1)", {static_cast<long long>(lamp)});
    execute("UPDATE stl_files SET bbox_x = 10, bbox_y = 10, bbox_z = 10 WHERE id = ?",
            {static_cast<long long>(tiny)});

    // Five files but six links, because Gear_Vase.stl gets two categories and counts once.
    // Lampe.stl is passed over: any link it has, even to an unrelated tag, keeps a plain run away.
    EXPECT_EQ(run(), R"({"affected":5})");
    const auto pair = [](std::int64_t file, int id) {
        return std::to_string(file) + ":" + std::to_string(id);
    };
    EXPECT_EQ(links("file_categories"), pair(benchy, 7) + " " + pair(gear_vase, 1) + " " +
                                            pair(gear_vase, 2) + " " + pair(dragon, 3) + " " +
                                            pair(wrench, 4));
    EXPECT_EQ(links("file_tags"), pair(lamp, 1) + " " + pair(tiny, 2));
    EXPECT_EQ(run(), R"({"affected":0})");
    // Overwriting takes in the files that already have links. Only Lampe.stl gains one, so the
    // others, whose links exist already, do not count as affected.
    EXPECT_EQ(run("?overwrite=true"), R"({"affected":1})");
    EXPECT_EQ(links("file_categories").find(pair(lamp, 2)) != std::string::npos, true);
    // Nothing is left to add by now, even when linked files are looked at again.
    EXPECT_EQ(run("?overwrite=1"), R"({"affected":0})");
    EXPECT_EQ(client().post("/api/auto-tag/run?overwrite=vielleicht", "").status, 422);
}

TEST_F(LibraryRun, RunReadsKeywordsAsStoredNow) {
    const auto halter = file("Wandhalter.stl");
    scanner::auto_tagger::get_keyword_map();  // loaded before the change
    // Wandhalter.stl can match this keyword only if the run drops the map loaded above.
    execute("UPDATE categories SET keywords = 'wandhalter' WHERE id = 8");
    EXPECT_EQ(run(), R"({"affected":1})");
    EXPECT_EQ(links("file_categories"), std::to_string(halter) + ":8");
}

// A link stays while the category still matches, even behind three others.
TEST_F(LibraryRun, CleanupRemovesOnlyLinksThatNoLongerMatch) {
    const auto five = file("benchy gear vase dragon wrench.stl");
    const auto plain = file("teil.stl");
    const auto pliers = file("Zange.stl");
    // All three files start out linked to Werkzeug, but only the names with wrench and Zange
    // support it.
    for (const auto id : {five, plain, pliers}) link_category(id, 4);
    link_category(plain, 2);
    execute("INSERT INTO tags (id, name) VALUES (1, 'T')");
    execute("INSERT INTO file_tags VALUES (?, 1)", {static_cast<long long>(plain)});

    // The link of teil.stl to category 2 has no match either, yet it stays: a cleanup touches the
    // one category it was asked for, and no tags.
    EXPECT_EQ(cleanup(4), R"({"removed":1})");
    EXPECT_EQ(links("file_categories"), std::to_string(five) + ":4 " + std::to_string(plain) +
                                            ":2 " + std::to_string(pliers) + ":4");
    EXPECT_EQ(links("file_tags"), std::to_string(plain) + ":1");
    EXPECT_EQ(cleanup(99), R"({"removed":0})");

    execute("UPDATE categories SET keywords = '' WHERE id = 4");
    // The two links kept before lose their support with the keywords and go now.
    EXPECT_EQ(cleanup(4), R"({"removed":2})");
    EXPECT_EQ(links("file_categories"), std::to_string(plain) + ":2");
}

// The run writes in short batches: a writer beside it never meets a lock
// held longer than its own short busy wait.
TEST_F(LibraryRun, ConcurrentWriterIsNeverLockedOut) {
    // Inserts 20,000 files in one statement, enough to keep the run busy while the other thread
    // writes. Each name contains gear and the folder is called Deko.
    execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
        "INSERT INTO stl_files (filepath, filename, directory) "
        "SELECT '/lib/g' || x || '.stl', 'gear_' || x || '.stl', '/lib/Deko' FROM n");
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    // Needs no lock: only the writer sets it, and it is read after the join.
    std::string failure;
    std::thread writer([&] {
        // The writer has its own connection and waits at most 500 ms for a lock, so one batch
        // holding the database longer than that ends in an error here.
        auto conn =
            core::sqlite::Connection::open(core::config::DB_PATH(), std::chrono::milliseconds(500));
        while (!done) {
            try {
                conn.execute("UPDATE stl_files SET rating = (rating + 1) % 5 WHERE id = 1");
                conn.commit();
                ++writes;
            } catch (const core::sqlite::Error& error) {
                // The first error ends the loop; its text is kept, so the check below can show it.
                failure = error.what();
                conn.rollback();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const std::string answer = run();
    // Has to come before the join, since the writer loops until it sees this.
    done = true;
    writer.join();
    EXPECT_EQ(answer, R"({"affected":20000})");
    EXPECT_EQ(failure, "");
    // Without at least one write the empty failure text would prove nothing.
    EXPECT_GE(writes.load(), 1);
    // Two category links for each of the 20,000 files.
    EXPECT_EQ(test_support::query_value("SELECT COUNT(*) FROM file_categories").as_int(), 40000);
}

}  // namespace
