// The status of a model file as the folder scan stores it: size, creation
// and modification time, and the one conversion of file times to the local
// date-time text kept in file_created_at and file_modified_at (the change
// test compares those texts exactly, so every writer uses this conversion).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace scanner::orchestrator {

struct FileStatus {
    std::int64_t size = 0;  // bytes
    timespec created{};     // birth time where the file system keeps one
    timespec modified{};
};

// statx of the path, following a final symbolic link. Without a birth time
// the creation time is the earlier of the status-change and modification
// times. Throws std::filesystem::filesystem_error.
FileStatus read_file_status(const std::string& path);

// Local time in ISO 8601 form without zone, to the nearest microsecond (ties
// to even), the fraction left out when it is zero: 2024-03-01T09:30:00,
// 2024-03-01T09:30:00.000250.
std::string file_time_text(const timespec& when);

}  // namespace scanner::orchestrator
