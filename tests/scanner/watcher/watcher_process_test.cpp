/*
 * Checks what the watcher process does with its parent's commands by handing JSON objects straight
 * to _handle_command. The fixture installs a connection that writes to a file, so the log events a
 * command causes can be read back and compared with the expected text. Other effects are read from
 * process-wide state: the locked paths, the GCode settings and the configuration cache. As that
 * state outlives a fixture, the connection and the GCode settings are reset around a test.
 */
#include "scanner/watcher/watcher_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "core/config.h"
#include "scanner/watcher/gcode_watcher.h"
#include "scanner/watcher/watcher_fixture.h"

namespace scanner::watcher::process {
namespace {

using watcher_test::Json;
using Strings = std::vector<std::string>;

// The process's connection writing into a file that the test reads back.
class WatcherProcessTest : public testing::Test {
  protected:
    WatcherProcessTest() {
        output_ =
            ::open((data_.root() / "channel.out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The handler is empty and the input descriptor is -1 because nothing is read here: the
        // tests call _handle_command themselves and use the connection for output alone.
        conn_.emplace(core::ipc::ParentConnection::CommandHandler{}, -1, output_);
        set_parent_connection(&*conn_);
        reset_gcode_config();
    }
    ~WatcherProcessTest() override {
        // The process-wide pointer is cleared before the connection is destroyed, so it cannot
        // dangle, and the descriptor is closed after the connection that writes to it is gone.
        set_parent_connection(nullptr);
        conn_.reset();
        ::close(output_);
        reset_gcode_config();
    }

    // The "msg" of every "log" event of channel "watcher" so far.
    Strings log_lines() const {
        Strings lines;
        std::istringstream in(test_support::read_file(data_.root() / "channel.out"));
        for (std::string line; std::getline(in, line);) {
            const Json event = Json::parse(line);
            EXPECT_EQ(event["evt"], "log");
            EXPECT_EQ(event["channel"], "watcher");
            EXPECT_EQ(event["level"], "info");
            lines.push_back(event["msg"]);
        }
        return lines;
    }

    // As a member, the directory exists before the constructor body opens channel.out in it.
    test_support::TempDataDir data_;
    int output_ = -1;
    std::optional<core::ipc::ParentConnection> conn_;
};

TEST_F(WatcherProcessTest, CommandsActAndLogAsTheTableSays) {
    const struct {
        Json command;
        const char* line;  // none for commands that log nothing
    } cases[] = {
        {{{"cmd", "lock_paths"}, {"paths", {"/lib/a.stl", "/lib/b.stl", "/lib/a.stl"}}},
         "  3 Pfade gelockt (erster: /lib/a.stl)"},
        {{{"cmd", "lock_paths"}}, "  0 Pfade gelockt (erster: -)"},
        {{{"cmd", "lock_paths"}, {"paths", Json::array()}}, "  0 Pfade gelockt (erster: -)"},
        {{{"cmd", "unlock_paths"}, {"paths", {"/never/x.stl", "/never/y.stl"}}},
         "  2 Pfade entsperrt (erster: /never/x.stl)"},
        {{{"cmd", "set_gcode_folders"}, {"folders", {"/home/u/Downloads", "/x"}}},
         "  GCode-Ueberwachung deaktiviert: 2 Ordner"},
        {{{"cmd", "set_gcode_folders"}, {"folders", {"/home/u/Downloads"}}, {"enabled", true}},
         "  GCode-Ueberwachung aktiv: 1 Ordner"},
        {{{"cmd", "config_changed"}}, "  Config neu geladen"},
        {{{"cmd", "Config_Changed"}}, nullptr},
        {{{"cmd", "shutdown"}}, nullptr},
        {{{"paths", {"/lib/a.stl"}}}, nullptr},
    };
    Strings expected;
    // The lines of the whole table are compared at once, so an unexpected line from a command
    // without a text, such as Config_Changed with its capitals, fails the test too.
    for (const auto& c : cases) {
        _handle_command(c.command);
        if (c.line) expected.emplace_back(c.line);
    }
    EXPECT_EQ(log_lines(), expected);
    EXPECT_TRUE(_is_moving_path("/lib/a.stl"));
    EXPECT_TRUE(_is_moving_path("/lib/b.stl"));
    EXPECT_FALSE(_is_moving_path("/never/x.stl"));
    const GcodeConfig gcode = gcode_config();
    EXPECT_TRUE(gcode.enabled);
    EXPECT_EQ(gcode.folders, Strings{"/home/u/Downloads"});

    // One unlock is enough although a.stl was listed twice in the first lock, so locks are not
    // counted. The fixture does not reset them, and this also leaves none behind for the tests
    // that follow.
    _handle_command({{"cmd", "unlock_paths"}, {"paths", {"/lib/a.stl", "/lib/b.stl"}}});
    EXPECT_FALSE(_is_moving_path("/lib/a.stl"));
}

TEST_F(WatcherProcessTest, ConfigChangedMakesTheNextReadTakeTheNewFile) {
    data_.write_config(R"({"watcher_interval": 5})");
    EXPECT_EQ(core::config::load_config()["watcher_interval"], 5);
    data_.write_config(R"({"watcher_interval": 7})");
    // Still 5, because the first read filled the cache and writing the file does not empty it.
    EXPECT_EQ(core::config::load_config()["watcher_interval"], 5);
    _handle_command({{"cmd", "config_changed"}});
    EXPECT_EQ(core::config::load_config()["watcher_interval"], 7);
    // ... and the library poller's wait ends at once: no hour passes here.
    library_poll_wake().wait(std::chrono::hours(1));
}

TEST_F(WatcherProcessTest, MembersOfTheWrongKindAreTakenAsEmpty) {
    _handle_command({{"cmd", "lock_paths"}, {"paths", "/lib/a.stl"}});
    // Folders that are not an array count as none, but enabled is still taken, hence "aktiv" with
    // 0 folders.
    _handle_command({{"cmd", "set_gcode_folders"}, {"folders", 7}, {"enabled", true}});
    EXPECT_EQ(log_lines(),
              (Strings{"  0 Pfade gelockt (erster: -)", "  GCode-Ueberwachung aktiv: 0 Ordner"}));
    EXPECT_FALSE(_is_moving_path("/lib/a.stl"));
}

}  // namespace
}  // namespace scanner::watcher::process
