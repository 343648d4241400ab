// The shipped updater script run on a fake installation: no process runs from
// its app/ folder, so it swaps at once and starts the fake launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "routes/transfer/update_package.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class UpdaterScript : public testing::Test {
  protected:
    // The folder name holds a space, a quote and a dollar sign, so a path the script leaves
    // unquoted breaks these tests. Only app/ has a _trash folder: a manifest found in app/ after
    // the swap must have been carried over from the old app. The texts "alt" and "neu" tell which
    // app a file came from.
    UpdaterScript() {
        root_ = folder_.path() / "in st'all $x";
        test_support::write_file(root_ / "app/brimlow-core", "old");
        test_support::write_file(root_ / "app/static/index.html", "alt");
        test_support::write_file(root_ / "app/_trash/manifest.json", "trash");
        test_support::write_file(root_ / "app.new/brimlow-core", "new");
        fs::permissions(root_ / "app.new/brimlow-core", fs::perms(0755));
        test_support::write_file(root_ / "app.new/static/index.html", "neu");
        test_support::write_file(root_ / "data/db/stl_index.db", "library");
    }
    // A launcher that records which index.html it found and its arguments,
    // one a line, and ends with status.
    void launcher_ending_with(int status) {
        // The launcher appends rather than overwrites, so a second start in the same run leaves
        // its trace behind that of the first. It reads index.html at the moment it starts, which
        // shows which app was in place then.
        test_support::write_script(root_ / "brimlow",
                                   "cat \"$(dirname \"$0\")/app/static/index.html\" >> \"$(dirname "
                                   "\"$0\")/started\"\n"
                                   "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/arguments\"\n"
                                   "exit " +
                                       std::to_string(status));
    }
    platform::ProcessResult run_updater(const std::vector<std::string>& launcher_args = {}) {
        // Fills the template with the root, the data folder and the launcher's arguments, then
        // runs the result with /bin/sh from the data folder, outside the app folders that get
        // swapped.
        const std::string script = routes::transfer::render_updater_template(
            test_support::read_file(fs::path(BRIMLOW_TEST_DATA) /
                                    "../../static/updater_template.sh"),
            root_.string(), (root_ / "data").string(), launcher_args);
        test_support::write_file(root_ / "data/updater.sh", script);
        return platform::run_process({.argv = {"/bin/sh", (root_ / "data/updater.sh").string()},
                                      .timeout = std::chrono::seconds(60)});
    }

    test_support::TempFolder folder_;
    fs::path root_;
};

TEST_F(UpdaterScript, SwapsTheNewAppInKeepsTheTrashStartsTheLauncherAndLeavesTheDataAlone) {
    launcher_ending_with(0);
    const auto result = run_updater();
    EXPECT_EQ(result.exit_code, 0) << test_support::read_file(root_ / "data/updater.log");
    EXPECT_EQ(test_support::read_file(root_ / "app/static/index.html"), "neu");
    EXPECT_FALSE(fs::exists(root_ / "app.new"));
    EXPECT_FALSE(fs::exists(root_ / "app.old"));
    EXPECT_EQ(test_support::read_file(root_ / "started"), "neu");
    EXPECT_EQ(test_support::read_file(root_ / "app/_trash/manifest.json"), "trash");
    EXPECT_EQ(test_support::read_file(root_ / "data/db/stl_index.db"), "library");
}

TEST_F(UpdaterScript, StartsTheNewLauncherWithTheOptionsOfTheOldOne) {
    launcher_ending_with(0);
    // The fourth option holds a space, both kinds of quotes and two command substitutions. If a
    // shell evaluated it anywhere on the way, touch would leave a file named pwned.
    const std::vector<std::string> options = {"--port", "9000", "--host",
                                              "a b'$(touch pwned)\"`touch pwned`", "--no-browser"};
    const auto result = run_updater(options);
    EXPECT_EQ(result.exit_code, 0) << test_support::read_file(root_ / "data/updater.log");
    std::string lines;
    for (const std::string& option : options) lines += option + "\n";
    // The launcher prints one argument a line, so an option split at its space would give an extra
    // line here.
    EXPECT_EQ(test_support::read_file(root_ / "arguments"), lines);
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_FALSE(fs::exists(root_ / "data/pwned"));
}

TEST_F(UpdaterScript, PutsTheOldAppBackWithTheTrashWhenTheNewOneDoesNotStart) {
    launcher_ending_with(3);
    const auto result = run_updater();
    // The updater reports its own failure code, not the launcher's status 3.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(test_support::read_file(root_ / "app/static/index.html"), "alt");
    EXPECT_EQ(test_support::read_file(root_ / "app.failed/static/index.html"), "neu");
    EXPECT_EQ(test_support::read_file(root_ / "app/_trash/manifest.json"), "trash");
    // The new launcher was tried, then the old one started again.
    EXPECT_EQ(test_support::read_file(root_ / "started").substr(0, 3), "neu");
    EXPECT_EQ(test_support::read_file(root_ / "data/db/stl_index.db"), "library");
}

TEST_F(UpdaterScript, AnIncompletePackageChangesNothing) {
    launcher_ending_with(0);
    // With the program file gone, app.new still holds its static folder, so the mere presence of
    // app.new must not be enough for a swap.
    fs::remove(root_ / "app.new/brimlow-core");
    EXPECT_EQ(run_updater().exit_code, 1);
    EXPECT_EQ(test_support::read_file(root_ / "app/static/index.html"), "alt");
}

}  // namespace
