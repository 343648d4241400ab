#include "core/database_check.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/tee.h"
#include "platform/unique_fd.h"
#include "util/time_text.h"

namespace core::database_check {

namespace {

namespace fs = std::filesystem;

std::mutex g_set_aside_mutex;
std::optional<SetAside> g_set_aside;

bool is_damage_code(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// The database's folder locked for the check and the move: a process never
// opens the file while another moves it, so no -wal of the old file is taken
// up by the new one.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_)
            throw std::system_error(errno, std::generic_category(), "open " + folder.string());
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "flock " + folder.string());
        }
    }

  private:
    platform::UniqueFd fd_;  // closing it ends the lock
};

// "20261218-053000": a name part that sorts by time.
std::string file_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

fs::path with_suffix(const fs::path& file, const std::string& suffix) {
    return fs::path(file.string() + suffix);
}

// A name no earlier move took (two moves within one second).
fs::path free_bad_name(const fs::path& db_file) {
    const std::string base = db_file.string() + ".bad-" + file_time_text();
    fs::path name = base;
    for (int n = 2; fs::exists(name) || fs::exists(with_suffix(name, "-wal")); ++n) {
        name = base + "-" + std::to_string(n);
    }
    return name;
}

// The -wal and -shm first: a file without them is never paired with another's.
void move_aside(const fs::path& db_file, const fs::path& target) {
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ec;
        fs::rename(with_suffix(db_file, suffix), with_suffix(target, suffix), ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("move aside", with_suffix(db_file, suffix), ec);
        }
    }
    fs::rename(db_file, target);
}

}  // namespace

std::optional<std::string> damage_of(const fs::path& db_file) {
    std::error_code ec;
    if (!fs::exists(db_file, ec)) return std::nullopt;
    // Read-only: the check never checkpoints or deletes a -wal, which holds
    // the last writes of a damaged file as much as of a sound one.
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    std::vector<std::string> answer;
    sqlite3_stmt* raw_stmt = nullptr;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, 30000);
        rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &raw_stmt, nullptr);
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(raw_stmt);
        if (rc != SQLITE_ROW) break;
        const auto* text = sqlite3_column_text(raw_stmt, 0);
        answer.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (rc != SQLITE_DONE) {
        if (!is_damage_code(rc & 0xff)) return std::nullopt;  // a lock or an access failure
        return std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    if (answer.size() == 1 && answer[0] == "ok") return std::nullopt;
    return "quick_check: " + (answer.empty() ? std::string("no answer") : answer[0]);
}

std::optional<SetAside> set_aside_damaged_database() {
    const fs::path& db_file = config::DB_PATH();
    const FolderLock lock(db_file.parent_path());
    const auto reason = damage_of(db_file);
    if (!reason) return std::nullopt;
    SetAside moved{free_bad_name(db_file), *reason, util::local_iso_now_seconds()};
    move_aside(db_file, moved.moved_to);
    tee::write_stderr_line("  ⚠ Datenbank beschädigt (" + moved.reason + "): verschoben nach " +
                           moved.moved_to.string() + ", der Index wird neu aufgebaut");
    const std::lock_guard guard(g_set_aside_mutex);
    g_set_aside = moved;
    return moved;
}

std::optional<SetAside> database_set_aside() {
    const std::lock_guard guard(g_set_aside_mutex);
    return g_set_aside;
}

void wait_for_sound_database(std::chrono::seconds at_most) {
    const fs::path& db_file = config::DB_PATH();
    const auto deadline = std::chrono::steady_clock::now() + at_most;
    bool told = false;
    for (;;) {
        std::optional<std::string> reason;
        {
            const FolderLock lock(db_file.parent_path());
            reason = damage_of(db_file);
        }
        if (!reason) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("database damaged and not moved aside: " + *reason);
        }
        if (!told) {
            tee::write_stderr_line("  ⚠ Datenbank beschädigt (" + *reason +
                                   "), warte auf den Neuaufbau durch die API");
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace core::database_check
