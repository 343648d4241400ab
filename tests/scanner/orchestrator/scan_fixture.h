// What the folder scan tests share: a temporary data directory with a real
// database, a library folder to fill with real and generated model files, a
// fake file processor that hashes for real and writes a small thumbnail, and
// the scanner log lines of the test.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "scanner/log_capture.h"
#include "scanner/orchestrator/scan_services.h"
#include "support/data_dir.h"

namespace scan_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A binary STL file of `triangles` triangles (zeros after the count).
void write_stl(const fs::path& path, int triangles, char fill = 'x');
// A file of exactly `size` bytes.
void write_bytes(const fs::path& path, std::size_t size, char fill = 'x');
// Copies a file of tests/data/real.
void copy_real(const std::string& name, const fs::path& target);

// Stands in for the file processor: hashes each file, writes a thumbnail
// named as the real one would be, and answers a record from the file size.
// Can hold every call until release(), and fail or decorate chosen files.
class FakeProcessor {
  public:
    explicit FakeProcessor(std::string thumb_dir);

    // The services of a scan with this processor, a renderer test that
    // passes, no cloud attributes and the real print-log reader.
    scanner::orchestrator::ScanServices services();

    void hold();     // calls from now on wait for release()
    void release();  // lets every waiting and later call through
    // Waits (bounded) until at least `calls` calls have started.
    bool wait_for_calls(std::size_t calls);
    // File names processed so far, in the order their calls started.
    std::vector<std::string> processed() const;
    std::size_t batch_calls() const;

    // File names whose hashing fails (no hash, error result).
    void fail_hashing(const std::string& file_name);
    // The _qm_prints list the result of this file carries.
    void embed_prints(const std::string& file_name, Json prints);
    // Runs once when this file has been hashed, before its result is made:
    // a change of the file while it is processed.
    void after_hashing(const std::string& file_name, std::function<void()> action);

  private:
    scanner::file_processor::hash_pair process(const std::string& path);
    void enter(const std::string& path);

    std::string thumb_dir_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::string> processed_;
    std::size_t batch_calls_ = 0;
    std::set<std::string> failing_;
    std::map<std::string, Json> prints_;
    std::map<std::string, std::function<void()>> after_hashing_;
};

// A data directory with a fresh database, a library folder, the fake
// processor in place and the scanner log captured.
class ScanTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string db_path() const;
    std::string thumb_dir() const;
    fs::path library() const { return data_dir_.root() / "library"; }
    std::string library_text() const { return library().string(); }

    // Queues the folder and waits (bounded) until the run has ended.
    void scan(const std::string& folder);
    void wait_until_idle();

    core::sqlite::Connection db() const;
    // Every stl_files row of the folder, by file name, as JSON.
    std::map<std::string, Json> rows_of(const std::string& folder) const;
    std::int64_t count(const std::string& sql, const core::sqlite::Params& params = {}) const;
    void add_library_folder(const std::string& folder) const;

    // Waits (bounded) until a log line contains text.
    bool wait_for_line(const std::string& text) const;
    std::vector<std::string> log_lines() const;
    std::size_t lines_containing(const std::string& text) const;
    void clear_log();

    test_support::TempDataDir data_dir_;
    std::unique_ptr<FakeProcessor> processor_;

  private:
    std::optional<scanner_test::LogCapture> log_;  // from SetUp to TearDown
};

}  // namespace scan_test
