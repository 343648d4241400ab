#include "scanner/watcher/path_locks.h"

#include <chrono>
#include <limits>

namespace scanner::watcher {

PathLockTable::PathLockTable(std::optional<double> lifetime_seconds, Clock clock)
    : lifetime_(lifetime_seconds), clock_(std::move(clock)) {}

void PathLockTable::lock(const std::vector<std::string>& paths) {
    // The clock is read before the mutex is taken: a call that had to wait
    // still counts from the moment it was made.
    const double expiry =
        lifetime_ ? clock_() + *lifetime_ : std::numeric_limits<double>::infinity();
    std::lock_guard guard(mutex_);
    for (const std::string& path : paths) expiry_[path] = expiry;
}

void PathLockTable::unlock(const std::vector<std::string>& paths) {
    std::lock_guard guard(mutex_);
    for (const std::string& path : paths) expiry_.erase(path);
}

bool PathLockTable::is_locked(const std::string& path) {
    const double now = lifetime_ ? clock_() : 0.0;
    std::lock_guard guard(mutex_);
    if (expiry_.empty()) return false;
    if (lifetime_) std::erase_if(expiry_, [&](const auto& item) { return item.second < now; });
    return expiry_.contains(path);
}

std::size_t PathLockTable::size() const {
    std::lock_guard guard(mutex_);
    return expiry_.size();
}

}  // namespace scanner::watcher
