/*
 * Pins down how a configured slicer becomes an argument list and how the open-slicer route starts
 * it or refuses. The template splitting is tested by direct calls; the OpenSlicer tests go through
 * HTTP, with a file row, a real file and a recording program that SetUp prepares. A test calls
 * configure before open, because the answer depends on the stored slicer list, and afterwards
 * compares the status, the body and, for a successful start, the recorded arguments.
 */
#include "routes/slicers/slicer_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "routes/database_routes.h"
#include "routes/slicers.h"
#include "routes/slicers/recording_slicer.h"
#include "support/temp_folder.h"
#include "util/shell_words.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::FileRow;

TEST(SlicerCommand, SplitsTheTemplateAndPutsTheFileForWholeTokens) {
    struct Case {
        const char* args;
        std::vector<std::string> argv;
    };
    const std::string file = "/lib/my model.stl";
    // Quotes and backslashes are resolved first, and only a token that is then exactly {file} is
    // replaced, so '{file}' becomes the path while {file}x stays literal. The space in the path
    // shows that the inserted value is not split again. An unquoted C:\cfg loses its backslash, ''
    // yields an empty argument and # starts no comment.
    const std::vector<Case> cases = {
        {"{file}", {"/opt/slicer", file}},
        {"", {"/opt/slicer"}},
        {"  --single {file}  ", {"/opt/slicer", "--single", file}},
        {"--load '{file}' {file}x", {"/opt/slicer", "--load", file, "{file}x"}},
        {R"(--opt="a b" {file} "{file}")", {"/opt/slicer", "--opt=a b", file, file}},
        {"# {file}", {"/opt/slicer", "#", file}},
        {R"(C:\cfg 'C:\cfg' "C:\\cfg")", {"/opt/slicer", "C:cfg", R"(C:\cfg)", R"(C:\cfg)"}},
        {"'' {file}", {"/opt/slicer", "", file}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routes::slicers::slicer_command("/opt/slicer", c.args, file), c.argv) << c.args;
    }
    // A quote left open and a backslash with nothing after it both throw instead of giving a
    // partial command.
    for (const char* broken : {"--load \"{file}", "{file} \\"}) {
        EXPECT_THROW(routes::slicers::slicer_command("/opt/slicer", broken, file),
                     util::ShellSplitError)
            << broken;
    }
}

class OpenSlicer : public test_support::RoutesOnDatabase {
  protected:
    OpenSlicer() : RoutesOnDatabase(routes::slicers::add_routes) {}

    void SetUp() override {
        models = _dir.root() / "my models";
        // The route answers 404 for a row whose file is not on disk, so the row below needs this
        // real file with the same folder and name.
        test_support::write_file(models / "part one.stl", "solid x\nendsolid x\n");
        file_id = FileRow(models.string()).named("part one.stl").insert();
        recorder = test_support::write_recording_slicer(_dir.root() / "slicer one");
    }

    void configure(const Json& slicers) const { test_support::configure_slicers(_dir, slicers); }
    http::TestResponse open(std::int64_t id, const std::string& body) const {
        return client().post("/api/files/" + std::to_string(id) + "/open-slicer", body);
    }
    std::string recorded_argv() const { return test_support::recorded_argv(_dir.root()); }

    fs::path models;
    fs::path recorder;
    std::int64_t file_id = 0;
};

TEST_F(OpenSlicer, StartsTheChosenSlicerWithTheFileAsOneArgument) {
    const std::string file = (models / "part one.stl").string();
    configure(Json::array(
        {{{"name", "One"}, {"path", recorder.string()}, {"args", "--load '{file}' {file}x"}},
         {{"name", "Two"}, {"path", "/nowhere/two"}}}));
    // All four bodies end at the first entry: no index, 99 past the end, -1 and the text "0". With
    // two slicers configured, an index of -1 counted from the end would have picked "Two".
    for (const char* body : {R"({})", R"({"slicer_index": 99})", R"({"slicer_index": -1})",
                             R"({"slicer_index": "0"})"}) {
        // The capture stays open until the recorded arguments have been read, so output of the
        // started program that leaked into this process's stdout would be caught.
        testing::internal::CaptureStdout();
        const http::TestResponse r = open(file_id, body);
        const std::string argv = recorded_argv();
        const std::string api_output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.status, 200) << body << r.body;
        EXPECT_EQ(r.json(), (Json{{"opened", file}, {"slicer", "One"}}));
        EXPECT_EQ(argv, "--load\n" + file + "\n{file}x\n");
        EXPECT_EQ(api_output.find("slicer-noise"), std::string::npos);
    }
}

TEST_F(OpenSlicer, AnswersTheFailuresWithTheirTexts) {
    struct Case {
        const char* name;
        Json slicers;
        std::int64_t id;
        int status;
        std::string detail;
    };
    const fs::path gone = models / "gone.stl";
    const std::int64_t gone_id = FileRow(models.string()).named("gone.stl").insert();
    // The rows fix the order of the checks: slicer list, file row, file on disk, program,
    // arguments. Id 999 therefore gives 400 while the list is empty and 404 once a slicer exists,
    // and the vanished file is reported even though its slicer has an empty path.
    const std::vector<Case> cases = {
        {"no slicers", Json::array(), 999, 400,
         "Kein Slicer konfiguriert. Bitte in Einstellungen hinzufügen."},
        {"slicers null", nullptr, file_id, 400,
         "Kein Slicer konfiguriert. Bitte in Einstellungen hinzufügen."},
        {"no row", Json::array({{{"name", "One"}, {"path", recorder.string()}}}), 999, 404,
         "Datei nicht gefunden"},
        {"file gone, slicer not examined", Json::array({{{"name", "X"}, {"path", ""}}}), gone_id,
         404, "Datei nicht mehr vorhanden"},
        {"empty path", Json::array({{{"name", "X"}, {"path", ""}}}), file_id, 404,
         "Slicer nicht gefunden: "},
        {"no path", Json::array({{{"name", "X"}}}), file_id, 404, "Slicer nicht gefunden: "},
        {"missing program", Json::array({{{"name", "X"}, {"path", "/nowhere/x"}}}), file_id, 404,
         "Slicer nicht gefunden: /nowhere/x"},
        {"unclosed quote",
         Json::array({{{"name", "X"}, {"path", recorder.string()}, {"args", "\"{file}"}}}), file_id,
         500, "Slicer-Start fehlgeschlagen: No closing quotation"},
        {"args not text", Json::array({{{"name", "X"}, {"path", recorder.string()}, {"args", 5}}}),
         file_id, 500, "Slicer-Start fehlgeschlagen: \"args\" is no text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.slicers);
        const http::TestResponse r = open(c.id, "{}");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json()["detail"], c.detail);
    }
    EXPECT_FALSE(fs::exists(gone));
}

TEST_F(OpenSlicer, AFolderAsSlicerFailsAtTheStart) {
    // A folder exists, so it gets past the check that answers "Slicer nicht gefunden" with 404;
    // only starting it fails, which gives 500. Just the prefix of the text is compared.
    configure(Json::array({{{"name", "X"}, {"path", models.string()}}}));
    const http::TestResponse r = open(file_id, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.json()["detail"].get<std::string>().starts_with("Slicer-Start fehlgeschlagen: "))
        << r.body;
    // Text that is no number is refused with 422, unlike "0", which is accepted as an index.
    EXPECT_EQ(open(file_id, R"({"slicer_index": "first"})").status, 422);
}

}  // namespace
