// A fault that passes takes the page away only while it lasts: the API that
// meets its database locked by another program, or its data folder full, at
// start is started again by the supervisor, and the page answers once the
// cause is gone. The whole installed system, as the user starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/sqlite.h"
#include "e2e/installed_system.h"
#include "platform/unique_fd.h"
#include "support/tmpfs_mount.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Json kFinishedSetUp = {{"setup_complete", true}};

// The page is back within one pause of the supervisor's restarts (the first
// ones are short) and one start of the API.
constexpr std::chrono::seconds kBackWithin{35};

// What the supervisor logged, read from its standard error, where it logs
// every line as well: its core.log lies in the data folder, which a full disk
// keeps from growing.
std::string supervisor_lines(InstalledSystem& system) { return system.launcher().error_text(); }

// Once the supervisor logged a start of the API that failed with `reason`
// (the API's own line on its standard error); false at the deadline.
bool wait_for_failed_start(InstalledSystem& system, const std::string& reason) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
        std::istringstream lines(supervisor_lines(system));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[api:stderr]") != std::string::npos &&
                line.find("Init failed") != std::string::npos &&
                line.find(reason) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Writes zeros into `file` until its file system has no space left.
void fill_file_system(const fs::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    const std::string zeros(65536, '\0');
    for (;;) {
        if (::write(fd.get(), zeros.data(), zeros.size()) > 0) continue;
        if (errno == EINTR) continue;
        if (errno == ENOSPC) return;
        throw std::system_error(errno, std::generic_category(), "write " + file.string());
    }
}

// The page answers within kBackWithin of the cause's end, the API was never
// given up, and the scanner and the watcher run beside it.
void expect_page_back(InstalledSystem& system) {
    const auto cause_ended = Clock::now();
    const std::optional<HttpAnswer> health = system.wait_for_health(kBackWithin);
    ASSERT_TRUE(health) << "no page " << seconds_since(cause_ended) << " s after the cause ended\n"
                        << supervisor_lines(system);
    EXPECT_EQ(health->status, 200) << health->body;
    EXPECT_EQ(supervisor_lines(system).find("not restarted"), std::string::npos)
        << supervisor_lines(system);
    EXPECT_TRUE(system.wait_for_tree()) << supervisor_lines(system);
}

TEST(PassingStartFault, ADatabaseLockedAtStartKeepsThePageAwayOnlyWhileItIsLocked) {
    InstalledSystem system;
    system.write_config(kFinishedSetUp);
    // Another program's write transaction, as a database tool or a VACUUM holds it.
    auto other_program = core::sqlite::Connection::open(system.data() / "db" / "stl_index.db", 1s);
    other_program.execute("PRAGMA journal_mode=WAL");
    other_program.execute("CREATE TABLE other_program (x)");
    other_program.execute("BEGIN EXCLUSIVE");
    system.start();
    ASSERT_TRUE(wait_for_failed_start(system, "database is locked")) << supervisor_lines(system);
    // Held for 25 s in all: longer than one start waits for a lock.
    std::this_thread::sleep_until(system.started_at() + 25s);
    other_program.rollback();
    expect_page_back(system);
}

TEST(PassingStartFault, AFullDataFolderKeepsThePageAwayOnlyUntilSpaceIsFreed) {
    // Before anything starts: the system's processes share this mount namespace.
    if (const auto why_not = test_support::why_mounts_are_unavailable_to_this_user()) {
        GTEST_SKIP() << "no small file system can be mounted for a full data folder: " << *why_not;
    }
    InstalledSystem system;
    test_support::TmpfsMount data_disk(system.data());
    system.write_config(kFinishedSetUp);
    const fs::path ballast = system.data() / "ballast";
    fill_file_system(ballast);
    system.start();
    ASSERT_TRUE(wait_for_failed_start(system, "database or disk is full"))
        << supervisor_lines(system);
    fs::remove(ballast);
    expect_page_back(system);
}

}  // namespace
}  // namespace e2e
