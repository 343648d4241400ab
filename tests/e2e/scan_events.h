// Reading the scanner's events in end-to-end tests: the "progress" that shows
// a run over, and the rule for "scan_complete".
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace e2e {

bool is_progress(const nlohmann::ordered_json& event);

// The "progress" that shows a run over: nothing running, every folder done.
bool is_run_end(const nlohmann::ordered_json& event);

// A run that a "progress" showed running ends in one "scan_complete" after
// the "progress" that shows it over; a run too short for the once-a-second
// sample to see it running has none. `events` holds all events of the run.
void expect_scan_complete_for_a_seen_run(const std::vector<nlohmann::ordered_json>& events);

}  // namespace e2e
