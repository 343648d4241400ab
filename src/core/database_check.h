// The start-up check of the library database: a file that SQLite cannot open
// or that fails "PRAGMA quick_check" is moved aside by the API with its -wal
// and -shm, and a new database is set up for the scan to fill. The scanner
// and the watcher never open a damaged file; they wait for the API's move.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace core::database_check {

// A damaged database this process moved aside.
struct SetAside {
    std::filesystem::path moved_to;  // "<db>.bad-<time>"; its -wal and -shm beside it
    std::string reason;              // what SQLite said
    std::string at;                  // local ISO time of the move
};

// Why the database file is damaged, or nullopt when it is sound, missing, or
// could not be judged (a lock held elsewhere: that is no damage).
std::optional<std::string> damage_of(const std::filesystem::path& db_file);

// For the API, before init_db: moves a damaged DB_PATH aside, logs why and
// remembers the move for the health answer. User files, the thumbnails and
// config.json are not touched.
std::optional<SetAside> set_aside_damaged_database();

// The move this process made at start-up, if any.
std::optional<SetAside> database_set_aside();

// For the scanner and the watcher, before init_db: returns once DB_PATH is
// sound or missing; while it is damaged it waits for the API to move it
// aside, and throws std::runtime_error when that has not happened in at_most
// (the supervisor then starts the process again).
void wait_for_sound_database(std::chrono::seconds at_most = std::chrono::seconds(120));

}  // namespace core::database_check
