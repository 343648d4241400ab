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

bool is_scan_complete(const nlohmann::ordered_json& event);

// Every run, however short, ends in one "scan_complete", after a "progress"
// that shows the run over (runs that ended between two samples of the
// scanner share that "progress"). `events` holds all events of the runs.
void expect_one_scan_complete_per_run(const std::vector<nlohmann::ordered_json>& events,
                                      std::size_t runs);

}  // namespace e2e
