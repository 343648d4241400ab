/*
 * Answers how many 3D files lie below a directory without making the request wait for the walk. A
 * request finds a number in the cache, or gets a "counting" answer while a walk is admitted to a
 * small pool of detached threads; asking again later picks up the result. The pre-scan feeds the
 * same cache through add_to_count and _update_parent_counts. One mutex guards all shared state,
 * and the walks themselves run outside it.
 */
#include "routes/browse/count_cache.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "routes/browse/file_walk.h"
#include "scanner/throttling.h"

namespace routes::browse {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct CacheEntry {
    std::optional<std::int64_t> number;  // nothing: the "counting" marker
    // The key's place in the recency list, so an entry can be moved to the front without a search.
    std::list<std::string>::iterator recency;
};

// Made once and never destroyed: walkers may still run while the process
// exits.
struct CountState {
    std::mutex lock;  // _count_lock: the cache, the in-flight set and the walkers' queue
    std::unordered_map<std::string, CacheEntry> cache;
    std::list<std::string> recency;  // most recently used first
    std::size_t key_bytes = 0;       // of the cached keys
    // Kept apart from the cache because a "counting" marker can be evicted during its walk; the
    // key here still prevents a second one.
    std::set<std::string> inflight;
    std::size_t admitted = 0;  // walks queued or running: the permits taken
    std::deque<std::string> queue;
    bool walkers_started = false;
    std::condition_variable work;
    std::condition_variable idle;
    std::function<void(const std::string&)> gate;
};

CountState& state() {
    static CountState* const instance = std::make_unique<CountState>().release();
    return *instance;
}

// With the lock held: the entry, marked as just used; nullptr when absent.
CacheEntry* touch(CountState& s, const std::string& key) {
    auto it = s.cache.find(key);
    if (it == s.cache.end()) return nullptr;
    // Splicing moves the node without copying it, so the stored iterator stays valid.
    s.recency.splice(s.recency.begin(), s.recency, it->second.recency);
    return &it->second;
}

// With the lock held: stores the value, dropping the least recently used
// entries beyond the limit.
void store(CountState& s, const std::string& key, std::optional<std::int64_t> number) {
    if (CacheEntry* entry = touch(s, key)) {
        entry->number = number;
        return;
    }
    s.recency.push_front(key);
    s.cache.emplace(key, CacheEntry{number, s.recency.begin()});
    s.key_bytes += key.size();
    // Runs after the insertion, so a key that alone exceeds the byte limit is evicted again at
    // once. The map entry goes before the list node, whose string is the key for the erase.
    while (s.cache.size() > kCountCacheLimit || s.key_bytes > kCountCacheBytes) {
        s.key_bytes -= s.recency.back().size();
        s.cache.erase(s.recency.back());
        s.recency.pop_back();
    }
}

Json answer(std::optional<std::int64_t> number, bool counting, bool partial) {
    return Json{{"count", number ? Json(*number) : Json(nullptr)},
                {"counting", counting},
                {"partial", partial}};
}

Json pending() { return answer(std::nullopt, true, false); }

void run_walker() {
    scanner::throttling::_nice_worker();
    CountState& s = state();
    while (true) {
        std::string key;
        std::function<void(const std::string&)> gate;
        {
            // The lock covers only taking the job; holding it through the walk would block every
            // request for a count.
            std::unique_lock lock(s.lock);
            s.work.wait(lock, [&] { return !s.queue.empty(); });
            key = std::move(s.queue.front());
            s.queue.pop_front();
            gate = s.gate;
        }
        if (gate) gate(key);
        const std::int64_t count = _count_3d_files(key);
        std::lock_guard lock(s.lock);
        // The number is stored and the key leaves the in-flight set under one lock, so no request
        // can find the key in neither place and start another walk.
        store(s, key, count);
        s.inflight.erase(key);
        if (--s.admitted == 0) s.idle.notify_all();
    }
}

// With the lock held: the pool's threads come with its first walk.
void start_walkers(CountState& s) {
    if (s.walkers_started) return;
    for (std::size_t i = 0; i < kCountWalkers; ++i) std::thread(run_walker).detach();
    s.walkers_started = true;
}

// Admits a walk for the key unless one is under way or every walker is busy.
void try_start_count(const std::string& key) {
    CountState& s = state();
    std::lock_guard lock(s.lock);
    // The check is repeated here because count_answer released the lock after its own. At most
    // kCountWalkers walks are admitted, queued ones included; a refused key gets no marker, so a
    // later request tries again.
    if (s.inflight.contains(key) || s.admitted >= kCountWalkers) return;
    // Comes before the key is recorded: creating a thread can throw, and a key left in the
    // in-flight set would never be counted. The new threads wait for the lock until this function
    // returns.
    start_walkers(s);
    s.inflight.insert(key);
    store(s, key, std::nullopt);
    ++s.admitted;
    s.queue.push_back(key);
    s.work.notify_one();
}

}  // namespace

Json count_answer(const std::string& path, bool prescan_running) {
    // Overlong paths are answered with 0 and never reach the cache or the disk.
    if (path.size() > kLongestCountPath) return answer(0, false, false);
    CountState& s = state();
    std::optional<std::int64_t> number;
    bool has_entry = false;
    bool in_flight = false;
    {
        std::lock_guard lock(s.lock);
        if (const CacheEntry* entry = touch(s, path)) {
            has_entry = true;
            number = entry->number;
        }
        in_flight = s.inflight.contains(path);
    }
    // A number found during a pre-scan may still grow, so it is reported as both counting and
    // partial.
    if (number) return answer(number, prescan_running, prescan_running);
    if (!has_entry && !in_flight) try_start_count(path);
    return pending();
}

std::int64_t _count_3d_files(const std::string& dirpath) {
    std::int64_t count = 0;
    try {
        const std::optional<dev_t> device = walk_device(dirpath);
        if (!device) return 0;
        // An explicit stack instead of recursion, so deep trees cannot exhaust the call stack. A
        // directory that cannot be listed is skipped: 2 files at the top, 3 in one subfolder and
        // an unreadable second one give 5.
        std::vector<std::string> pending_dirs{dirpath};
        while (!pending_dirs.empty()) {
            const std::string dir = std::move(pending_dirs.back());
            pending_dirs.pop_back();
            std::optional<DirectoryCounts> listing = read_directory(dir, *device);
            if (!listing) continue;
            count += listing->files_3d;
            for (const std::string& name : listing->subdirs) {
                pending_dirs.push_back(child_key(dir, name));
            }
        }
    } catch (const std::exception&) {
        // A path the file system rejects outright ends with what was counted.
    }
    return count;
}

void add_to_count(const std::string& key, std::int64_t additional) {
    CountState& s = state();
    std::lock_guard lock(s.lock);
    const CacheEntry* entry = touch(s, key);
    // A "counting" marker counts as 0 and is replaced by the sum; if a walk for the key is under
    // way, its result later overwrites that. Reading and storing share one lock, so parallel
    // additions are not lost.
    const std::int64_t before = entry != nullptr ? entry->number.value_or(0) : 0;
    store(s, key, before + additional);
}

void _update_parent_counts(const std::string& dirpath, std::int64_t additional) {
    const fs::path path(dirpath);
    const std::string anchor = path.root_path().string();
    fs::path current = path.parent_path();
    // For "/data/parts/gears" and 4, this adds 4 to "/data/parts" and to "/data", then stops at
    // the root. A path of three characters or fewer also ends the climb.
    while (current.string() != anchor && current.string().size() > 3) {
        add_to_count(current.string(), additional);
        current = current.parent_path();
    }
}

std::optional<std::int64_t> cached_count(const std::string& key) {
    CountState& s = state();
    std::lock_guard lock(s.lock);
    // Looks the key up without touch, so reading a number this way does not protect it from
    // eviction.
    auto it = s.cache.find(key);
    return it == s.cache.end() ? std::nullopt : it->second.number;
}

void wait_for_count_walks() {
    CountState& s = state();
    std::unique_lock lock(s.lock);
    // Queued walks count as well as running ones, so an empty queue alone is not enough.
    s.idle.wait(lock, [&] { return s.admitted == 0; });
}

void set_count_walk_gate(std::function<void(const std::string&)> gate) {
    CountState& s = state();
    std::lock_guard lock(s.lock);
    // Applies to walks taken from the queue from now on; a walker that has already copied the old
    // gate still calls that one.
    s.gate = std::move(gate);
}

void reset_count_cache() {
    CountState& s = state();
    std::lock_guard lock(s.lock);
    // Only the cached values go. The in-flight set, the queue and the admitted count belong to
    // walks that will still finish, store their numbers and count themselves out.
    s.cache.clear();
    s.recency.clear();
    s.key_bytes = 0;
}

std::size_t count_cache_size() {
    CountState& s = state();
    std::lock_guard lock(s.lock);
    // Includes entries that are still "counting" markers.
    return s.cache.size();
}

}  // namespace routes::browse
