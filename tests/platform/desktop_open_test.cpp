// Handing a place to the desktop with a stand-in xdg-open on the search path:
// a failure it reports within the wait is an error with its reason; success,
// or an opener still running after the wait, is none. Nothing real is opened.
#include "platform/desktop_open.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopOpen, TheOpenersStatusWithinTheWaitDecides) {
    const struct {
        const char* opener;                  // the stand-in's script after it noted its argument
        std::optional<std::string> failure;  // none: success
    } cases[] = {
        {"exit 0", std::nullopt},
        {"exit 4",
         "xdg-open: kein Programm zum Öffnen gefunden oder keine Desktop-Sitzung (Status 4)"},
        {"exit 3", "xdg-open: ein benötigtes Programm fehlt (Status 3)"},
        {"exit 9", "xdg-open endete mit einem Fehler (Status 9)"},
        {"kill -KILL $$", "xdg-open wurde durch ein Signal beendet"},
        // A program that stays open: counts as opened once the wait is over.
        {"exec sleep 30", std::nullopt},
    };
    for (const auto& c : cases) {
        test_support::TempFolder folder;
        const fs::path record = folder.path() / "argument";
        test_support::write_script(folder.path() / "bin" / "xdg-open",
                                   "printf '%s' \"$1\" > '" + record.string() + "'\necho $$ > '" +
                                       record.string() + ".pid'\n" + c.opener);
        const test_support::ScopedEnv path("PATH",
                                           (folder.path() / "bin").string() + ":/usr/bin:/bin");
        const std::string place = (folder.path() / "Mein Modell's.stl").string();
        std::optional<std::string> failure;
        try {
            platform::open_with_desktop(place);
        } catch (const platform::DesktopOpenError& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, c.failure) << c.opener;
        EXPECT_EQ(test_support::read_file(record), place) << c.opener;
        // Only the opener that stays open still runs (so its id is still its own).
        if (std::string(c.opener).starts_with("exec sleep")) {
            ::kill(std::stoi(test_support::read_file(record.string() + ".pid")), SIGKILL);
        }
    }
}

TEST(DesktopOpen, NoOpenerOnTheSearchPathCannotStart) {
    test_support::TempFolder folder;
    const test_support::ScopedEnv path("PATH", folder.path().string());
    EXPECT_THROW(platform::open_with_desktop("/tmp", 300ms), platform::ProcessStartError);
}

}  // namespace
