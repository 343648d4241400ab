// brimlow-api killed (SIGKILL) in the middle of LAN imports, at each named
// step of the import and at random moments, then started again: every
// import is whole (its file under "Importiert" with its row, tags, rating
// and notes) or left nothing (no file, no row, no ".import-" temporary), and
// the database passes its integrity check. All imports send one name, so the
// later ones get numbered names.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "e2e/api_kills.h"
#include "support/test_files.h"
#include "util/base64.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;

// One import as the other installation sends it; each with content of its own.
struct Sent {
    std::string content;
    int rating = 0;
    std::string notes;
    std::string tag;
};

enum class Outcome { whole, gone, either };

class ImportKills : public ApiKills {
  protected:
    // "Importiert" beside the data directory.
    fs::path imports() const { return data().parent_path() / "Importiert"; }

    Sent make() {
        static const std::string model =
            test_support::read_file(test_support::real_file("torus.stl"));
        const int n = ++made_;
        return {model + std::string(n, ' '), 1 + n % 5, "Notiz " + std::to_string(n),
                "tag" + std::to_string(n)};
    }

    std::optional<HttpAnswer> send(const Sent& sent) {
        return post("/api/import-file-raw", {{"file_base64", util::b64encode(sent.content)},
                                             {"metadata",
                                              {{"filename", "teil.stl"},
                                               {"file_type", "stl"},
                                               {"rating", sent.rating},
                                               {"notes", sent.notes},
                                               {"tags", {sent.tag}}}}});
    }

    // Every file below the import folder has its row and every row its file,
    // no temporary is left, the database is sound, and `sent` is whole once
    // or gone as `outcome` says.
    void expect_whole_or_gone(const Sent& sent, Outcome outcome) {
        Connection conn = db();
        EXPECT_EQ(conn.execute("PRAGMA integrity_check")[0][0].as_text(), "ok");
        std::vector<fs::path> holding;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(imports(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const fs::path& file = it->path();
            if (it->is_directory()) continue;  // the import's own folder among them
            EXPECT_FALSE(file.filename().string().starts_with(".import-")) << file;
            EXPECT_EQ(
                conn.execute("SELECT 1 FROM stl_files WHERE filepath = ?", {file.string()}).size(),
                1u)
                << file << " has no row";
            if (test_support::read_file(file) == sent.content) holding.push_back(file);
        }
        for (const auto& row : conn.execute("SELECT filepath FROM stl_files"))
            EXPECT_TRUE(fs::exists(row[0].as_text())) << row[0].as_text() << " has no file";

        if (outcome != Outcome::either) {
            EXPECT_EQ(holding.size(), outcome == Outcome::whole ? 1u : 0u) << sent.notes;
        }
        EXPECT_LE(holding.size(), 1u) << sent.notes;
        ++(holding.empty() ? gone_ : whole_);
        if (holding.empty()) return;
        const auto rows = conn.execute(
            "SELECT f.rating, f.notes, t.name FROM stl_files f JOIN file_tags ft ON ft.file_id "
            "= f.id JOIN tags t ON t.id = ft.tag_id WHERE f.filepath = ?",
            {holding[0].string()});
        ASSERT_EQ(rows.size(), 1u) << holding[0];
        EXPECT_EQ(rows[0][0].as_int(), sent.rating);
        EXPECT_EQ(rows[0][1].as_text(), sent.notes);
        EXPECT_EQ(rows[0][2].as_text(), sent.tag);
    }

    int made_ = 0;
    int whole_ = 0;
    int gone_ = 0;
};

TEST_F(ImportKills, EveryImportIsWholeOrGoneAfterAKill) {
    start();
    const Sent calibration = make();
    std::optional<HttpAnswer> answer;
    const auto import_length = time_of([&] { answer = send(calibration); });
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    expect_whole_or_gone(calibration, Outcome::whole);
    kill_api();

    // The API kills itself at a named step of the import.
    const std::pair<const char*, Outcome> points[] = {{"import.written", Outcome::gone},
                                                      {"import.placed", Outcome::gone},
                                                      {"import.indexed", Outcome::whole}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& [point, outcome] : points) {
            SCOPED_TRACE(point);
            start({{"BRIMLOW_KILL_AT", point}});
            const Sent sent = make();
            EXPECT_FALSE(send(sent)) << "no kill at " << point;
            api_->wait_exit();
            start();
            expect_whole_or_gone(sent, outcome);
            kill_api();
        }
    }

    start();
    for (int run = 0; run < 14; ++run) {
        SCOPED_TRACE("random kill " + std::to_string(run));
        const Sent sent = make();
        kill_during([&] { send(sent); }, import_length);
        expect_whole_or_gone(sent, Outcome::either);
    }
    std::printf("%d imports whole, %d gone\n", whole_, gone_);
    kill_api();
}

}  // namespace
}  // namespace e2e
