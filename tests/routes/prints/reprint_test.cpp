/*
 * Runs the reprint routes from end to end: G-code is taken out of a model archive, written to a
 * file and passed to a configured slicer. The slicer is a shell script that records its arguments,
 * which the tests read back to see what was really started. Each successful reprint starts one
 * run, and its arguments should be collected before the next, or a later check could read the
 * wrong ones. Refusals are checked by status and message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "routes/prints/prints_fixture.h"
#include "support/temp_folder.h"

namespace prints_test {
namespace {

using test_support::read_file;

// A slicer that writes its arguments, one a line, next to itself.
class Reprint : public ModelRoutes {
  protected:
    // Version 1 holds "G-code 1" and version 2, the newest, "G-code 2". The tests tell from these
    // texts which version was written out.
    void SetUp() override {
        ModelRoutes::SetUp();
        embed(model_, "1");
        embed(model_, "2");
        // The arguments go to a .tmp file that is then renamed, so a reader that looks for .args
        // never sees half a list. The process id in the final name keeps runs apart.
        slicer_ = test_support::write_script(dir_.root() / "fake-slicer",
                                             "for a in \"$@\"; do echo \"$a\"; done > "
                                             "\"$0.args.tmp\"; mv \"$0.args.tmp\" \"$0.$$.args\"");
    }

    void configure(const Json& slicers) { core::config::save_config({{"slicers", slicers}}); }
    // Leaving args out and passing an empty string give different entries: without args the member
    // is missing altogether.
    Json slicer(const std::string& name, const std::optional<std::string>& args = std::nullopt) {
        Json entry = {{"name", name}, {"icon", ""}, {"path", slicer_.string()}};
        if (args) entry["args"] = *args;
        return entry;
    }

    // The argument lines of the one run of the fake slicer.
    std::vector<std::string> slicer_arguments() {
        // The slicer runs beside the test and may finish after the answer has arrived, so its file
        // is polled for, up to 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir_.root())) {
                if (entry.path().extension() != ".args") continue;
                std::vector<std::string> lines;
                std::istringstream in(read_file(entry.path()));
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                // Removing the file makes the next call wait for the next run. Returning at once
                // also avoids going on with a directory that has just changed.
                fs::remove(entry.path());
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // This marks the test as failed but doesn't stop it, and the caller gets an empty list.
        ADD_FAILURE() << "the slicer did not run";
        return {};
    }

    http::TestResponse reprint_print(std::int64_t print_id, const std::string& body = "{}") {
        return client_.post("/api/prints/" + std::to_string(print_id) + "/reprint", body);
    }
    http::TestResponse reprint_file(const std::string& body) {
        return client_.post("/api/files/" + std::to_string(file_id_) + "/reprint", body);
    }

    fs::path slicer_;
};

TEST_F(Reprint, ArgumentTemplates) {
    const std::int64_t print_id = add_print(file_id_, "2026-03-01T12:00:00", 1, 1);
    // The template is split into words as a shell would, and {file} is replaced only where it is
    // the whole word. So "--load {file}" gives two words with the path second, while
    // "--load={file}" stays as written. Without a template the file is the single argument, and an
    // empty one passes nothing.
    const struct {
        std::optional<std::string> args;
        std::vector<std::string> words;  // "F" stands for the G-code file
    } cases[] = {
        {"--load {file}", {"--load", "F"}},
        {"--load={file}", {"--load={file}"}},
        {std::nullopt, {"F"}},
        {"", {}},
        {"'a b' \"{file}\" x{file}", {"a b", "F", "x{file}"}},
    };
    for (const auto& c : cases) {
        configure(Json::array({slicer("Fake", c.args)}));
        const auto answer = reprint_print(print_id);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const std::string file = answer.json()["reprinted"];
        EXPECT_EQ(answer.json()["slicer"], "Fake");
        EXPECT_EQ(read_file(file), "G-code 1");
        std::vector<std::string> expected = c.words;
        // The path is known only from the answer, so the placeholder is filled in here.
        for (auto& word : expected) {
            if (word == "F") word = file;
        }
        EXPECT_EQ(slicer_arguments(), expected) << c.args.value_or("(none)");
        // The file must outlast the request, as the slicer reads it on its own time.
        EXPECT_TRUE(fs::exists(file));
    }
}

// A bare name is the configured file in the working folder, as when a
// library file is opened, never a program of that name on PATH.
TEST_F(Reprint, ASlicerPathWithoutFolderNamesTheFileInTheWorkingFolder) {
    const std::int64_t print_id = add_print(file_id_, "2026-03-01T12:00:00", 1, 1);
    Json entry = slicer("Fake");
    entry["path"] = slicer_.filename().string();
    configure(Json::array({entry}));
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process. It is put back before the first assertion,
    // because a failing ASSERT leaves the test at once.
    fs::current_path(dir_.root());
    const auto answer = reprint_print(print_id);
    fs::current_path(before);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(slicer_arguments(),
              std::vector<std::string>{answer.json()["reprinted"].get<std::string>()});
}

TEST_F(Reprint, SlicerChoice) {
    // The last argument is the slicer name recorded with the print. "Second" is configured below,
    // "Nobody" is not.
    const std::int64_t print_id = add_print(file_id_, "2026-03-01T12:00:00", 1, 2, "Second");
    const std::int64_t unnamed = add_print(file_id_, "2026-03-02T12:00:00", 1, 2, "Nobody");
    configure(Json::array({slicer("First", "first {file}"), slicer("Second", "second {file}")}));
    // A valid slicer_index comes first, then the recorded name, then the first slicer in the list.
    // For example, index 5 is too large for two slicers, so print_id still gets "Second" and
    // unnamed gets "First".
    const struct {
        std::int64_t print_id;
        std::string body;
        const char* chosen;
    } cases[] = {
        {print_id, "{}", "Second"},  // by the recorded name
        {unnamed, "{}", "First"},
        {unnamed, R"({"slicer_index": 1})", "Second"},
        {print_id, R"({"slicer_index": 5})", "Second"},  // too large: the name decides
        {unnamed, R"({"slicer_index": 5})", "First"},
    };
    for (const auto& c : cases) {
        const auto answer = reprint_print(c.print_id, c.body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.json()["slicer"], c.chosen) << c.body;
        EXPECT_EQ(read_file(answer.json()["reprinted"].get<std::string>()), "G-code 2");
        // Both entries start the same script, so the first word of the template shows which one
        // was used.
        EXPECT_EQ(slicer_arguments().at(0), c.chosen == std::string("First") ? "first" : "second");
    }
    // Index 5 falls back to the first slicer. version_index counts from the newest, so 1 means the
    // older of two records and gives "G-code 1".
    const auto by_file = reprint_file(R"({"slicer_index": 5, "version_index": 1})");
    ASSERT_EQ(by_file.status, 200) << by_file.body;
    EXPECT_EQ(by_file.json()["slicer"], "First");  // the file route matches no names
    EXPECT_EQ(read_file(by_file.json()["reprinted"].get<std::string>()), "G-code 1");
    // Called for its effect: it waits for the run and clears its file.
    slicer_arguments();
}

// A recorded version the archive no longer holds is reprinted with the newest.
TEST_F(Reprint, PrintRouteVersions) {
    configure(Json::array({slicer("Fake")}));
    // Zero and null mean that no version was recorded, and 9 isn't in the archive. The value 1 <<
    // 40 would turn into 0 if it were cut to 32 bits.
    const struct {
        core::sqlite::Value version;
        const char* gcode;
    } cases[] = {
        {1, "G-code 1"},
        {0, "G-code 2"},
        {nullptr, "G-code 2"},
        {9, "G-code 2"},
        {std::int64_t{1} << 40, "G-code 2"},
    };
    for (const auto& c : cases) {
        const auto answer = reprint_print(add_print(file_id_, "2026-03-01T12:00:00", 1, c.version));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(read_file(answer.json()["reprinted"].get<std::string>()), c.gcode);
        slicer_arguments();
    }
}

TEST_F(Reprint, FileRouteVersions) {
    configure(Json::array({slicer("Fake")}));
    // Positions start at 0 with the newest record. With two records, 2 is the first position out
    // of range.
    const struct {
        const char* body;
        const char* gcode;
    } cases[] = {
        {"{}", "G-code 2"},
        {R"({"version_index": 0})", "G-code 2"},
        {R"({"version_index": 1})", "G-code 1"},
        {R"({"version_index": 2})", "G-code 2"},  // beyond the records: the newest
    };
    for (const auto& c : cases) {
        const auto answer = reprint_file(c.body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(read_file(answer.json()["reprinted"].get<std::string>()), c.gcode) << c.body;
        slicer_arguments();
    }
}

TEST_F(Reprint, Refusals) {
    const std::int64_t embedded = add_print(file_id_, "2026-03-01T12:00:00", 1, 1);
    // Version 1 exists in the archive, but the embedded flag is 0, so the print must be refused
    // all the same.
    const std::int64_t by_hand = add_print(file_id_, "2026-03-01T12:00:00", 0, 1);
    // A fresh copy of the model with nothing embedded by the test.
    const std::int64_t no_gcode = add_print(add_file(model_copy("plain.3mf")), "2026-03-01", 1, 1);
    const std::int64_t stl = add_file(dir_.root() / "part.stl", "stl");
    // Registered in the library but not created on disk.
    const std::int64_t gone = add_file(dir_.root() / "gone.3mf");
    const std::int64_t gone_print = add_print(gone, "2026-03-01T12:00:00", 1, 1);
    const std::string post_file = "/api/files/";

    // The first three refusals come from the configuration, so it is replaced before each of them
    // while the print stays the same.
    configure(Json::array());
    const auto no_slicer = reprint_print(embedded);
    EXPECT_EQ(no_slicer.status, 400);
    EXPECT_EQ(no_slicer.json()["detail"], "Kein Slicer konfiguriert");

    configure(
        Json::array({{{"name", "Gone"}, {"path", (dir_.root() / "no-such-slicer").string()}}}));
    const auto no_program = reprint_print(embedded);
    EXPECT_EQ(no_program.status, 404);
    EXPECT_EQ(no_program.json()["detail"],
              "Slicer nicht gefunden: " + (dir_.root() / "no-such-slicer").string());

    // The script exists here, so the request gets as far as splitting the template and fails on
    // the open quote.
    configure(Json::array({slicer("Fake", "'unclosed {file}")}));
    const auto bad_args = reprint_print(embedded);
    EXPECT_EQ(bad_args.status, 500);
    EXPECT_EQ(bad_args.json()["detail"], "Slicer-Start fehlgeschlagen: No closing quotation");

    // From here on the slicer is usable, so the refusals below come from the print, the file or
    // the index.
    configure(Json::array({slicer("Fake")}));
    // A negative index is refused with 404 for slicers and versions alike, unlike one that is too
    // large, which falls back.
    const struct {
        std::string path;
        std::string body;
        int status;
        const char* detail;
    } cases[] = {
        {"/api/prints/999/reprint", "{}", 404, "Druckauftrag nicht gefunden"},
        {"/api/prints/" + std::to_string(by_hand) + "/reprint", "{}", 404,
         "Kein eingebetteter GCode vorhanden"},
        {"/api/prints/" + std::to_string(gone_print) + "/reprint", "{}", 404,
         "3MF-Datei nicht gefunden"},
        {"/api/prints/" + std::to_string(no_gcode) + "/reprint", "{}", 404,
         "Kein GCode in der 3MF eingebettet"},
        {"/api/prints/" + std::to_string(embedded) + "/reprint", R"({"slicer_index": -1})", 404,
         "Not Found"},
        {post_file + "999/reprint", "{}", 404, "Datei nicht gefunden"},
        {post_file + std::to_string(stl) + "/reprint", "{}", 400,
         "Nur 3MF-Dateien haben eingebetteten GCode"},
        {post_file + std::to_string(gone) + "/reprint", "{}", 404, "3MF-Datei nicht gefunden"},
        {post_file + std::to_string(file_id_) + "/reprint", R"({"version_index": -1})", 404,
         "Not Found"},
    };
    for (const auto& c : cases) {
        const auto answer = client_.post(c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(answer.json()["detail"], c.detail) << c.path << " " << c.body;
    }
    // The file route needs a body, if only "{}", and a null version_index isn't taken as missing.
    EXPECT_EQ(client_.post(post_file + std::to_string(file_id_) + "/reprint", "").status, 422);
    EXPECT_EQ(
        client_
            .post(post_file + std::to_string(file_id_) + "/reprint", R"({"version_index": null})")
            .status,
        422);
}

}  // namespace
}  // namespace prints_test
