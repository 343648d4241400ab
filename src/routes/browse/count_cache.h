// The folder browser's 3D-file counts per directory: a cache keyed by the
// path text exactly as it was asked for, bounded by dropping the least
// recently used paths, filled by background walks on a fixed pool of four
// walkers (a count that finds them all busy is refused, not queued, and the
// next request retries) and by the drive pre-scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace routes::browse {

inline constexpr std::size_t kCountWalkers = 4;
// The cache keeps at most this many paths and this many bytes of path text.
inline constexpr std::size_t kCountCacheLimit = 20000;
inline constexpr std::size_t kCountCacheBytes = 8u << 20;
// Longer path texts name nothing the system can open: they count 0 at once.
inline constexpr std::size_t kLongestCountPath = 4096;

// The count route's answer {"count", "counting", "partial"} for the key:
// the number (partial while the pre-scan runs), or null and counting true
// while a walk is under way, which is started here when the key is new and
// a walker is free. Never waits for a walk.
nlohmann::ordered_json count_answer(const std::string& path, bool prescan_running);

// The number of 3D files in the tree below dirpath; 0 when it cannot be read.
std::int64_t _count_3d_files(const std::string& dirpath);

// Adds additional to a key's number; no entry, or a count still under way,
// counts as 0. The pre-scan's store for each directory it walks.
void add_to_count(const std::string& key, std::int64_t additional);

// Adds additional to the number of every ancestor of dirpath, from its
// parent up to (not including) the root and directories of three characters
// or fewer.
void _update_parent_counts(const std::string& dirpath, std::int64_t additional);

// The cached number of a key; nothing when there is no entry or its count is
// still under way.
std::optional<std::int64_t> cached_count(const std::string& key);

// --- for tests --------------------------------------------------------------

// Blocks until no walk is admitted or running.
void wait_for_count_walks();
// Runs on a walker before each walk, with the key (to hold walks back).
void set_count_walk_gate(std::function<void(const std::string& key)> gate);
// Empties the cache (walks under way still store their numbers).
void reset_count_cache();
std::size_t count_cache_size();

}  // namespace routes::browse
