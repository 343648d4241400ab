/*
 * Classifies events by their "evt" field and walks a recorded list in order, so that each
 * scan_complete is judged by the nearest progress before it.
 */
#include "e2e/scan_events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::ordered_json;

bool is_progress(const Json& event) {
    return event.is_object() && event.value("evt", "") == "progress";
}

bool is_run_end(const Json& event) {
    // The fallbacks make an incomplete event fail: without "running" it counts as running, and
    // without "queue_total" the total is 0, which is below 1.
    return is_progress(event) && !event.value("running", true) &&
           event.value("queue_total", 0) >= 1 &&
           event.value("queue_done", -1) == event.value("queue_total", 0);
}

bool is_scan_complete(const Json& event) {
    return event.is_object() && event.value("evt", "") == "scan_complete";
}

void expect_one_scan_complete_per_run(const std::vector<Json>& events, std::size_t runs) {
    std::size_t completes = 0;
    const Json* last_progress = nullptr;
    for (const Json& event : events) {
        if (is_progress(event)) last_progress = &event;
        if (!is_scan_complete(event)) continue;
        ++completes;
        ASSERT_NE(last_progress, nullptr) << "a scan_complete before any progress";
        EXPECT_TRUE(is_run_end(*last_progress)) << last_progress->dump();
    }
    EXPECT_EQ(completes, runs);
}

}  // namespace e2e
