/*
 * Holds the set of functions a scan calls, so that it can be exchanged as a whole while the
 * process runs. Readers take a shared pointer to an immutable set; replacing it swaps the pointer
 * under a lock and leaves sets already handed out unchanged.
 */
#include "scanner/scan_services.h"

#include <mutex>
#include <stdexcept>

#include "core/threemf_embed.h"

namespace scanner::orchestrator {

namespace {

// The lock guards the pointer alone; the set behind it is const and is read without the lock.
struct ServiceSlot {
    std::mutex lock;
    std::shared_ptr<const ScanServices> current;
};

// Made once and never destroyed: pool threads of an abandoned scan may
// still use the set while the process exits.
ServiceSlot& slot() {
    static ServiceSlot* const instance = [] {
        auto made = std::make_unique<ServiceSlot>();
        made->current = std::make_shared<const ScanServices>(real_scan_services());
        return made.release();
    }();
    return *instance;
}

[[noreturn]] void no_file_processor() {
    throw std::runtime_error("the file processor is not part of this build");
}

}  // namespace

ScanServices real_scan_services() {
    ScanServices services;
    // Building the set succeeds; the exception comes only when this function or the batch one is
    // called.
    services.process_one_file = [](const std::string&, const std::string&) -> HashPair {
        no_file_processor();
    };
    services.process_stl_batch = [](const std::vector<std::string>&,
                                    const std::string&) -> std::vector<BatchEntry> {
        no_file_processor();
    };
    services.test_renderer = [] {
        return std::pair<bool, std::string>{false, "Binary nicht gefunden"};
    };
    services.read_print_log = [](const std::string& path) {
        return core::threemf_embed::read_print_data(path);
    };
    // Linux file systems keep no cloud placeholder attributes.
    services.file_attributes = [](const std::string&) { return std::optional<std::uint32_t>(); };
    return services;
}

// The returned pointer keeps its set alive after a replacement, so a caller that holds on to it
// works with one consistent set.
std::shared_ptr<const ScanServices> scan_services() {
    ServiceSlot& s = slot();
    std::lock_guard guard(s.lock);
    return s.current;
}

void set_scan_services(ScanServices services) {
    ServiceSlot& s = slot();
    // Built before the lock is taken, so readers do not wait for the allocation.
    auto replacement = std::make_shared<const ScanServices>(std::move(services));
    std::lock_guard guard(s.lock);
    s.current = std::move(replacement);
}

void reset_scan_services() { set_scan_services(real_scan_services()); }

}  // namespace scanner::orchestrator
