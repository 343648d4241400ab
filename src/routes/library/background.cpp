/*
 * Runs work on detached threads and keeps two records under one mutex: how many pieces of work are
 * running and which paths are being cleaned. Both kinds of waiter sleep on the same condition
 * variable and test their own condition on waking, so changes are announced with notify_all.
 */
#include "routes/library/background.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace routes::library {

namespace {

// Made once and never destroyed: background threads may still run while the
// process exits.
struct BackgroundState {
    std::mutex lock;  // _cleaning_lock, and the count of running work
    std::condition_variable changed;
    std::size_t running = 0;
    std::map<std::string, int> cleaning;  // _cleaning_folders with their clean-ups
};

BackgroundState& state() {
    static BackgroundState* const instance = std::make_unique<BackgroundState>().release();
    return *instance;
}

}  // namespace

void run_in_background(std::function<void()> work) {
    BackgroundState& s = state();
    {
        // Counted before the thread exists, so that a wait begun right after this call already
        // sees the work.
        std::lock_guard lock(s.lock);
        ++s.running;
    }
    try {
        std::thread([&s, work = std::move(work)] {
            // An exception leaving work would end the process through std::terminate.
            work();
            std::lock_guard lock(s.lock);
            --s.running;
            s.changed.notify_all();
        }).detach();
    } catch (...) {
        // Starting a thread can fail; without taking the count back, wait_for_background_work
        // would then block forever.
        std::lock_guard lock(s.lock);
        --s.running;
        throw;
    }
}

void wait_for_background_work() {
    BackgroundState& s = state();
    std::unique_lock lock(s.lock);
    s.changed.wait(lock, [&] { return s.running == 0; });
}

void begin_cleaning(const std::string& path) {
    BackgroundState& s = state();
    std::lock_guard lock(s.lock);
    ++s.cleaning[path];
}

void end_cleaning(const std::string& path) {
    BackgroundState& s = state();
    std::lock_guard lock(s.lock);
    auto it = s.cleaning.find(path);
    // After two begins the first end leaves 1 and the path stays listed; the second erases it. The
    // entry must go at 0, because waiters and cleaning_folders look at its presence, not its
    // number.
    if (it != s.cleaning.end() && --it->second <= 0) s.cleaning.erase(it);
    s.changed.notify_all();
}

std::vector<std::string> cleaning_folders() {
    BackgroundState& s = state();
    std::lock_guard lock(s.lock);
    std::vector<std::string> paths;
    for (const auto& [path, clean_ups] : s.cleaning) paths.push_back(path);
    return paths;
}

// Paths are compared as exact text, so the spelling must be the one given to begin_cleaning. A
// path not listed returns at once.
void wait_until_not_cleaning(const std::string& path) {
    BackgroundState& s = state();
    std::unique_lock lock(s.lock);
    s.changed.wait(lock, [&] { return !s.cleaning.contains(path); });
}

}  // namespace routes::library
