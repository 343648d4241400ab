// The path-lock table of a library watcher: files that are being moved at
// this moment (the API moves a batch into the trash), whose disappearance
// must not count as a deletion. A path is locked only under its exact text;
// a lock lasts until it is unlocked or, with a lifetime, until it lapses.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.h"

namespace scanner::watcher {

class PathLockTable {
  public:
    using Clock = std::function<double()>;

    // Without a lifetime a lock lasts until it is unlocked.
    explicit PathLockTable(std::optional<double> lifetime_seconds = std::nullopt,
                           Clock clock = util::epoch_seconds);

    // Locks every path (again: a repeated lock starts a fresh lifetime).
    void lock(const std::vector<std::string>& paths);
    // Removes every listed path; paths that are not locked are ignored.
    void unlock(const std::vector<std::string>& paths);
    // True while the path is locked. Removes every lapsed lock first; a lock
    // whose expiry equals the time of the query still holds.
    bool is_locked(const std::string& path);
    // The number of locks held, lapsed ones included until the next query.
    std::size_t size() const;

  private:
    std::optional<double> lifetime_;
    Clock clock_;
    mutable std::mutex mutex_;  // held only for the map work itself
    std::unordered_map<std::string, double> expiry_;
};

}  // namespace scanner::watcher
