// What a folder scan asks of the components around it, as one replaceable
// set of functions: the file processor that runs on the worker pool, the
// renderer smoke test, the reader of a 3MF archive's embedded print log and
// the source of file attribute bits. Tests put fakes in place of the real
// components; a scan takes one snapshot of the set when it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scanner/file_processor/file_processor.h"

namespace scanner::orchestrator {

using Json = nlohmann::ordered_json;

using file_processor::batch_entry;
using file_processor::hash_pair;
using file_processor::process_result;

struct ScanServices {
    // The file processor; both run on pool threads and never fail.
    std::function<hash_pair(const std::string& path, const std::string& thumb_dir)>
        process_one_file;
    std::function<std::vector<batch_entry>(const std::vector<std::string>& paths,
                                           const std::string& thumb_dir)>
        process_stl_batch;
    // The renderer smoke test: (ok, detail).
    std::function<std::pair<bool, std::string>()> test_renderer;
    // The object of a 3MF archive's "quillmoor-app/print_log.json", or nothing
    // when it has none; throws when the archive or the member is unreadable.
    std::function<std::optional<Json>(const std::string& path)> read_print_log;
    // The cloud-storage attribute bits of a file, or nothing where the file
    // system keeps none.
    std::function<std::optional<std::uint32_t>(const std::string& path)> file_attributes;
};

// The set in force: the real components unless replaced.
std::shared_ptr<const ScanServices> scan_services();
// Replaces the whole set (tests); reset_scan_services puts the real one back.
void set_scan_services(ScanServices services);
void reset_scan_services();

// The real components.
ScanServices real_scan_services();

}  // namespace scanner::orchestrator
