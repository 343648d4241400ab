#include "scanner/orchestrator/scan_fixture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config.h"
#include "core/database.h"
#include "scanner/config.h"
#include "scanner/hashing.h"
#include "scanner/orchestrator/orchestrator.h"
#include "scanner/thumbnail.h"

namespace scan_test {

namespace orch = scanner::orchestrator;
using core::sqlite::Value;

namespace {

constexpr auto kLongestWait = std::chrono::seconds(60);

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// The comparison is case-sensitive, so ".3mf" matches but ".3MF" does not.
bool is_non_stl(const std::string& name) {
    const std::string ext = fs::path(name).extension().string();
    return ext == ".3mf" || ext == ".obj" || ext == ".step" || ext == ".stp" || ext == ".f3d";
}

}  // namespace

// Binary STL layout: an 80-byte header, a 4-byte count and 50 bytes per triangle, so 12 triangles
// make 684 bytes. A different fill changes the header and thus the hash, but not the size.
void write_stl(const fs::path& path, int triangles, char fill) {
    std::string bytes(80, fill);
    const auto count = static_cast<std::uint32_t>(triangles);
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    bytes.append(static_cast<std::size_t>(triangles) * 50, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
}

void write_bytes(const fs::path& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

void copy_real(const std::string& name, const fs::path& target) {
    fs::copy_file(fs::path(BRIMLOW_TEST_DATA) / "real" / name, target,
                  fs::copy_options::overwrite_existing);
}

// ---- FakeProcessor ----

FakeProcessor::FakeProcessor(std::string thumb_dir) : thumb_dir_(std::move(thumb_dir)) {}

orch::ScanServices FakeProcessor::services() {
    // Services not replaced below stay real. The replacements capture this object's address, so
    // the fake must outlive every call made through them.
    orch::ScanServices services = orch::real_scan_services();
    services.process_one_file = [this](const std::string& path, const std::string&) {
        enter(path);
        return process(path);
    };
    services.process_stl_batch = [this](const std::vector<std::string>& paths, const std::string&) {
        {
            // The lock covers the counter alone, because enter() takes the same lock for each
            // path.
            std::lock_guard guard(lock_);
            ++batch_calls_;
        }
        std::vector<scanner::file_processor::batch_entry> entries;
        for (const std::string& path : paths) {
            enter(path);
            scanner::file_processor::hash_pair answer = process(path);
            entries.push_back({answer.hash, path, answer.result});
        }
        return entries;
    };
    services.test_renderer = [] { return std::pair<bool, std::string>{true, "OK (fake)"}; };
    return services;
}

void FakeProcessor::enter(const std::string& path) {
    std::unique_lock guard(lock_);
    // The name is recorded before the wait, so wait_for_calls() can see a file that is still held.
    // Waiting gives up the lock, which lets release() and other workers proceed.
    processed_.push_back(name_of(path));
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
}

scanner::file_processor::hash_pair FakeProcessor::process(const std::string& path) {
    const std::string name = name_of(path);
    scanner::file_processor::process_result result;
    result.pid = ::getpid();
    result.is_3mf = is_non_stl(name);
    result.meta = {{"triangle_count", 0}, {"bbox", {0, 0, 0}}, {"center", {0, 0, 0}}};
    {
        std::lock_guard guard(lock_);
        // A failing file returns no hash and keeps the zeroed metadata. It gets no thumbnail, and
        // an action registered for it stays pending.
        if (failing_.contains(name)) return {std::nullopt, result};
    }
    const std::string hash = scanner::hashing::file_hash(path);
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    std::function<void()> change;
    {
        std::lock_guard guard(lock_);
        if (auto found = after_hashing_.find(name); found != after_hashing_.end()) {
            // The action is taken out under the lock, so it runs once, and is called after
            // unlocking, so it may use the fake's own methods. Hash and size were read before, so
            // if it rewrites the file, the result still describes the old contents.
            change = std::move(found->second);
            after_hashing_.erase(found);
        }
    }
    if (change) change();
    const std::string thumb = scanner::thumbnail::thumbnail_base(path, hash) + ".png";
    std::ofstream(fs::path(thumb_dir_) / thumb, std::ios::binary) << "\x89PNG fake";
    result.thumb_name = thumb;
    // The name needs an extension, since substr(1) throws on an empty one. Counts follow from the
    // size alone: a 684-byte file reports 13 triangles and 6 vertices, whatever its header says.
    result.meta = {{"file_type", fs::path(name).extension().string().substr(1)},
                   {"triangle_count", size / 50},
                   {"vertex_count", size / 100},
                   {"bbox", {12.34567, 0.0004, 3}},
                   {"center", {1, 2, 3}},
                   {"object_count", result.is_3mf ? 2 : 1}};
    {
        std::lock_guard guard(lock_);
        if (auto prints = prints_.find(name); prints != prints_.end()) {
            result.meta["_qm_prints"] = prints->second;
        }
    }
    result.timing = {0.25, 0.0, 0.24, 0.01};
    return {hash, result};
}

void FakeProcessor::hold() {
    std::lock_guard guard(lock_);
    held_ = true;
}

void FakeProcessor::release() {
    {
        std::lock_guard guard(lock_);
        held_ = false;
    }
    changed_.notify_all();
}

bool FakeProcessor::wait_for_calls(std::size_t calls) {
    std::unique_lock guard(lock_);
    // This counts files that have entered since the fake was created, not finished ones. It
    // returns false after the time limit.
    return changed_.wait_for(guard, kLongestWait, [&] { return processed_.size() >= calls; });
}

std::vector<std::string> FakeProcessor::processed() const {
    std::lock_guard guard(lock_);
    return processed_;
}

std::size_t FakeProcessor::batch_calls() const {
    std::lock_guard guard(lock_);
    return batch_calls_;
}

void FakeProcessor::fail_hashing(const std::string& file_name) {
    std::lock_guard guard(lock_);
    failing_.insert(file_name);
}

void FakeProcessor::embed_prints(const std::string& file_name, Json prints) {
    std::lock_guard guard(lock_);
    prints_[file_name] = std::move(prints);
}

void FakeProcessor::after_hashing(const std::string& file_name, std::function<void()> action) {
    std::lock_guard guard(lock_);
    // A second action for the same name replaces one that has not yet run.
    after_hashing_[file_name] = std::move(action);
}

// ---- ScanTest ----

void ScanTest::SetUp() {
    fs::create_directories(library());
    // Output from creating the database is captured and dropped, which keeps it out of the test's
    // own output.
    testing::internal::CaptureStderr();
    core::database::init_db();
    testing::internal::GetCapturedStderr();

    scanner::config::configure_scanner();
    log_.emplace();
    processor_ = std::make_unique<FakeProcessor>(thumb_dir());
    orch::set_scan_services(processor_->services());
}

void ScanTest::TearDown() {
    // A worker held at the gate could not finish otherwise. The pointer is null if setup stopped
    // early.
    if (processor_) processor_->release();
    orch::reset_orchestrator_for_testing();
    orch::reset_scan_services();
    log_.reset();
    scanner::config::configure_scanner();
}

std::string ScanTest::db_path() const { return core::config::DB_PATH().string(); }
std::string ScanTest::thumb_dir() const { return core::config::THUMB_DIR().string(); }

void ScanTest::scan(const std::string& folder) {
    orch::start_scan(folder, db_path(), thumb_dir());
    wait_until_idle();
}

void ScanTest::wait_until_idle() {
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (orch::get_scan_progress()["running"].get<bool>()) {
        // A fatal assertion leaves only this function, so the calling test carries on after the
        // failure is recorded.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scan did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

core::sqlite::Connection ScanTest::db() const {
    return core::sqlite::Connection::open(db_path(), std::chrono::seconds(5));
}

std::map<std::string, Json> ScanTest::rows_of(const std::string& folder) const {
    std::map<std::string, Json> rows;
    auto conn = db();
    for (const auto& row :
         conn.execute("SELECT * FROM stl_files WHERE library_folder = ?", {Value(folder)})) {
        // Rows are keyed by bare file name, so equal names in different subfolders leave only the
        // last one read.
        rows[row["filename"].as_text()] = row.to_json();
    }
    return rows;
}

std::int64_t ScanTest::count(const std::string& sql, const core::sqlite::Params& params) const {
    auto conn = db();
    // The query must return at least one row with an integer first, as a COUNT does.
    return conn.execute(sql, params).front()[0].as_int();
}

void ScanTest::add_library_folder(const std::string& folder) const {
    auto conn = db();
    // The name is the last path component: "/lib" gives "lib", while a trailing slash would give
    // an empty name.
    conn.execute("INSERT INTO library_folders (dirpath, name, added_at) VALUES (?, ?, ?)",
                 {Value(folder), Value(fs::path(folder).filename().string()), Value("2024")});
    conn.commit();
}

bool ScanTest::wait_for_line(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    // A matching line already in the log ends the wait at once, so call clear_log() first to wait
    // for a new one.
    while (lines_containing(text) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> ScanTest::log_lines() const { return log_->lines(); }

std::size_t ScanTest::lines_containing(const std::string& text) const {
    std::size_t found = 0;
    for (const std::string& line : log_lines()) {
        if (line.find(text) != std::string::npos) ++found;
    }
    return found;
}

void ScanTest::clear_log() { log_->clear(); }

}  // namespace scan_test
