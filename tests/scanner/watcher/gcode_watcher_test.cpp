/*
 * Checks when a finished G-code file in a watched folder is reported, and that it is reported
 * once. The time is passed to poll() and the files get chosen modification times, so waiting for a
 * file to settle needs no real time. Reports arrive as events on a captured channel, which
 * detected() turns into a list of paths. Folders and the on/off flag live in a configuration
 * shared by the process, which the fixture resets before and after each test and which poll()
 * reads afresh.
 */
#include "scanner/watcher/gcode_watcher.h"

#include <gtest/gtest.h>

#include <set>

#include "scanner/watcher/watcher_fixture.h"
#include "scanner/watcher/watcher_process.h"

namespace scanner::watcher::process {
namespace {

namespace fs = std::filesystem;
using watcher_test::Json;
using watcher_test::write_model;
using Strings = std::vector<std::string>;

class GcodeWatcherTest : public testing::Test {
  protected:
    GcodeWatcherTest() {
        reset_gcode_config();
        testing::internal::CaptureStderr();  // configuration lines without a connection
    }
    ~GcodeWatcherTest() override {
        // Reading the captured text is what ends the capture. Without this call the next test's
        // CaptureStderr would abort, as one capture may be active at a time.
        testing::internal::GetCapturedStderr();
        reset_gcode_config();
    }

    fs::path downloads() const { return data_.root() / "Downloads"; }

    Strings detected() const {
        Strings paths;
        for (const Json& event : capture.events_named("gcode_detected")) {
            // The event carries its name and the path and nothing else, so an added field fails
            // here.
            EXPECT_EQ(event.size(), 2u);
            paths.push_back(event["path"]);
        }
        return paths;
    }

    test_support::TempDataDir data_;
    watcher_test::ChannelCapture capture;
    GcodeWatcher watcher{capture.channel()};
};

TEST_F(GcodeWatcherTest, AGrowingFileIsReportedOnceAfterItStoppedGrowing) {
    _set_gcode_config({downloads().string()}, true);
    const fs::path file = downloads() / "benchy.gcode";
    const double t0 = 1'700'000'000.0;
    write_model(file, 100, t0);
    watcher.poll(t0 + 0.5);
    write_model(file, 200, t0 + 1);
    watcher.poll(t0 + 2.5);
    write_model(file, 300, t0 + 3);
    watcher.poll(t0 + 4.9);
    EXPECT_TRUE(detected().empty());

    // The previous poll, 0.1 seconds earlier, was the first to see 300 bytes. A report now shows
    // that the wait runs from the file's own time and not from the poll that noticed the growth.
    watcher.poll(t0 + 5.0);
    watcher.poll(t0 + 15.0);
    EXPECT_EQ(detected(), Strings{file.string()});
    EXPECT_EQ(capture.lines(), Strings{"  GCode erkannt: benchy.gcode"});
}

TEST_F(GcodeWatcherTest, OnlyGcodeFilesDirectlyInTheFolderMatch) {
    // The same folder, once with a trailing slash and once without. Both entries list the same
    // files, so the second has to find them already known.
    _set_gcode_config({downloads().string() + "/", downloads().string()}, true);
    for (const char* name : {"PART.GCODE", "Part.Gcode.3MF", "part.3mf", "part.gco",
                             "part.gcode.bak", "sub/inner.gcode"}) {
        write_model(downloads() / name, 1, 1000);
    }
    fs::create_directories(downloads() / "folder.gcode");
    // The files are 1000 seconds old at this time, so none is held back for being too fresh and
    // the name and place decide.
    watcher.poll(2000);
    const Strings got = detected();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{(downloads() / "PART.GCODE").string(),
                                     (downloads() / "Part.Gcode.3MF").string()}));
    EXPECT_EQ(got.size(), 2u) << "one folder named twice gives one report per file";
}

TEST_F(GcodeWatcherTest, AFileIsReportedAgainOnlyAfterAPollThatDidNotListIt) {
    _set_gcode_config({downloads().string()}, true);
    const fs::path file = downloads() / "a.gcode";
    write_model(file, 1, 1000);
    watcher.poll(2000);
    write_model(file, 2, 1500);  // rewritten under the same path
    // The rewritten file has settled again, 510 seconds old, but its path is still known from the
    // previous poll and that alone suppresses the report.
    watcher.poll(2010);
    EXPECT_EQ(detected().size(), 1u);

    fs::rename(file, data_.root() / "a.gcode");
    // This poll is essential: it does not find the path and forgets it. Moved away and back
    // between two polls, the file would not be reported again.
    watcher.poll(2020);
    fs::rename(data_.root() / "a.gcode", file);
    watcher.poll(2030);
    EXPECT_EQ(detected().size(), 2u);
}

TEST_F(GcodeWatcherTest, SetGcodeFoldersReplacesTheListAndTheFlag) {
    const fs::path other = data_.root() / "Desktop";
    write_model(downloads() / "a.gcode", 1, 1000);
    write_model(other / "b.gcode", 1, 1000);
    _set_gcode_config({downloads().string()}, true);
    _set_gcode_config({other.string()}, true);
    watcher.poll(2000);
    EXPECT_EQ(detected(), Strings{(other / "b.gcode").string()});

    // Switching off skips the poll as a whole, the forgetting included. b.gcode therefore stays
    // known, and after switching on again just a.gcode is added to the reports.
    _set_gcode_config({downloads().string(), other.string()}, false);
    watcher.poll(2010);
    EXPECT_EQ(detected().size(), 1u) << "a watch that is off lists nothing";
    EXPECT_EQ(watcher.known().size(), 1u) << "a skipped poll forgets nothing";

    _set_gcode_config({downloads().string(), other.string()}, true);
    watcher.poll(2020);
    EXPECT_EQ(detected(),
              (Strings{(other / "b.gcode").string(), (downloads() / "a.gcode").string()}));
}

TEST_F(GcodeWatcherTest, TheStartTakesTheConfiguredFoldersWhenTheWatchIsOn) {
    data_.write_config(
        Json{{"gcode_watch_enabled", true}, {"gcode_watch_folders", {downloads().string(), "/x"}}}
            .dump());
    // The settings were written to disk; the reload makes start() see them. It then copies the
    // folders and the flag into the watcher's shared configuration.
    core::config::reload_config();
    watcher.start();
    EXPECT_EQ(capture.lines(), Strings{"  GCode-Watcher gestartet"});
    const GcodeConfig config = gcode_config();
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.folders, (Strings{downloads().string(), "/x"}));

    // Cleared first, so that folders or the flag from the start above cannot carry over into the
    // second case.
    reset_gcode_config();
    data_.write_config(
        Json{{"gcode_watch_enabled", false}, {"gcode_watch_folders", {downloads().string()}}}
            .dump());
    core::config::reload_config();
    watcher.start();
    EXPECT_FALSE(gcode_config().enabled);
}

}  // namespace
}  // namespace scanner::watcher::process
