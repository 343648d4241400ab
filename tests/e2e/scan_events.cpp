#include "e2e/scan_events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::ordered_json;

bool is_progress(const Json& event) {
    return event.is_object() && event.value("evt", "") == "progress";
}

bool is_run_end(const Json& event) {
    return is_progress(event) && !event.value("running", true) &&
           event.value("queue_total", 0) >= 1 &&
           event.value("queue_done", -1) == event.value("queue_total", 0);
}

void expect_scan_complete_for_a_seen_run(const std::vector<Json>& events) {
    const auto end = std::find_if(events.begin(), events.end(), is_run_end);
    ASSERT_NE(end, events.end());
    const bool seen_running = std::any_of(events.begin(), end, [](const Json& e) {
        return is_progress(e) && e.value("running", false);
    });
    std::vector<std::ptrdiff_t> completes;
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->is_object() && it->value("evt", "") == "scan_complete") {
            completes.push_back(it - events.begin());
        }
    }
    if (seen_running) {
        ASSERT_EQ(completes.size(), 1u);
        EXPECT_GT(completes[0], end - events.begin());
    } else {
        EXPECT_TRUE(completes.empty());
    }
}

}  // namespace e2e
