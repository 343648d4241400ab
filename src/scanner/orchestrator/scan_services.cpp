/*
 * Keeps the current set of scan functions behind a mutex and hands it out as a shared pointer to a
 * constant set. The first access fills the slot with the real components; a replacement swaps the
 * pointer and leaves the old set untouched, so a scan that already holds one keeps working with
 * it.
 */
#include "scanner/orchestrator/scan_services.h"

#include <mutex>

#include "core/threemf_embed.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/renderer/program_discovery.h"

namespace scanner::orchestrator {

namespace {

struct ServiceSlot {
    std::mutex lock;
    std::shared_ptr<const ScanServices> current;
};

// Made once and never destroyed: pool threads of an abandoned scan may
// still use the set while the process exits.
ServiceSlot& slot() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together.
    static ServiceSlot* const instance = [] {
        auto made = std::make_unique<ServiceSlot>();
        made->current = std::make_shared<const ScanServices>(real_scan_services());
        return made.release();
    }();
    return *instance;
}

}  // namespace

ScanServices real_scan_services() {
    ScanServices services;
    services.process_one_file = file_processor::_hash_and_process_one_file;
    services.process_stl_batch = file_processor::_hash_and_process_stl_batch;
    services.test_renderer = [] { return renderer::_test_native_renderer(); };
    services.read_print_log = [](const std::string& path) {
        return core::threemf_embed::read_print_data(path);
    };
    // Linux file systems keep no cloud placeholder attributes.
    services.file_attributes = [](const std::string&) { return std::optional<std::uint32_t>(); };
    return services;
}

std::shared_ptr<const ScanServices> scan_services() {
    ServiceSlot& s = slot();
    std::lock_guard guard(s.lock);
    return s.current;
}

void set_scan_services(ScanServices services) {
    ServiceSlot& s = slot();
    // Built before the lock is taken, so that readers wait only for the pointer swap.
    auto replacement = std::make_shared<const ScanServices>(std::move(services));
    std::lock_guard guard(s.lock);
    s.current = std::move(replacement);
}

void reset_scan_services() { set_scan_services(real_scan_services()); }

}  // namespace scanner::orchestrator
