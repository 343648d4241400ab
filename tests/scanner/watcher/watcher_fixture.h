// What the watcher tests share: a data directory with a real database and a
// library folder, model files with chosen sizes and modification times,
// index rows with their tags, categories, prints and pending prints, and a
// channel that records what the watchers send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scanner/watcher/watcher_channel.h"
#include "support/data_dir.h"

namespace watcher_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Writes `size` bytes and sets the modification time (seconds since the epoch).
void write_model(const fs::path& path, std::size_t size, double mtime);
void set_mtime(const fs::path& path, double mtime);

// Records every event and log line sent through it.
class ChannelCapture {
  public:
    scanner::watcher::WatcherChannel channel();
    std::vector<Json> events() const;
    std::vector<Json> events_named(const std::string& evt) const;
    std::vector<std::string> lines() const;
    void clear();
    void disconnect() { connected_ = false; }

  private:
    mutable std::mutex mutex_;
    std::vector<Json> events_;
    std::vector<std::string> lines_;
    bool connected_ = true;
};

// A data directory with a fresh database and an empty library folder.
class LibraryTest : public testing::Test {
  protected:
    LibraryTest();

    fs::path library() const { return data_.root() / "Bibliothek"; }
    std::string db_path() const;
    std::string thumb_dir() const;
    // Replaces config.json and empties the configuration cache.
    void write_config(const Json& cfg) const;

    // An stl_files row for the path, which describes the file when it
    // exists (as a scan leaves it); returns its id.
    std::int64_t add_row(const fs::path& path, const std::string& thumbnail = "");
    // What a scan writes of the file's present size and time into its row.
    void describe_file(const fs::path& path);
    // One tag, one category, one print and one pending print for the row.
    void add_user_data(std::int64_t id);
    bool has_row(const fs::path& path) const;
    // The rows that hang on the id: tags, categories, prints, pending prints.
    int dependent_rows(std::int64_t id) const;
    // What a completed scan of the library folder records: the device of
    // the folder and of every mount point in it.
    void record_library_devices() const;
    // The "deleted" entries of the file change log, by file id.
    std::vector<std::int64_t> deleted_ids() const;

    test_support::TempDataDir data_;
};

}  // namespace watcher_test
