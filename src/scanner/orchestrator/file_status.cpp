/*
 * Reads a file's size and times with one statx call and turns a time into the local text that is
 * stored. Both halves work on timespec, so nanoseconds survive until file_time_text rounds them.
 */
#include "scanner/orchestrator/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "util/time_text.h"

namespace scanner::orchestrator {

namespace {

timespec to_timespec(const statx_timestamp& stamp) {
    return timespec{static_cast<time_t>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)};
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

FileStatus read_file_status(const std::string& path) {
    struct statx info {};
    const unsigned mask = STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, mask, &info) != 0) {
        throw std::filesystem::filesystem_error("cannot read the file status", path,
                                                std::error_code(errno, std::generic_category()));
    }
    FileStatus status;
    status.size = static_cast<std::int64_t>(info.stx_size);
    status.modified = to_timespec(info.stx_mtime);
    // The returned mask tells which fields were really filled in; a birth time without its bit
    // must not be used, even though it was asked for.
    if (info.stx_mask & STATX_BTIME) {
        status.created = to_timespec(info.stx_btime);
    } else {
        timespec changed = to_timespec(info.stx_ctime);
        status.created = earlier(changed, status.modified) ? changed : status.modified;
    }
    return status;
}

std::string file_time_text(const timespec& when) {
    std::int64_t micros = when.tv_nsec / 1000;
    const long rest = when.tv_nsec % 1000;
    // 1500 ns is 1 microsecond with rest 500, and as 1 is odd it becomes 2; 2500 ns stays at 2.
    if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
    // Rounding can reach 1000000 microseconds, as for 999999600 ns; adding durations carries that
    // into the next second.
    const auto since_epoch = std::chrono::seconds(when.tv_sec) + std::chrono::microseconds(micros);
    return util::local_iso_time(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

}  // namespace scanner::orchestrator
