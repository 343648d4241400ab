// The library routes' work that goes on after the answer: each piece runs on
// a thread of its own that does not hold the process open, and the folders
// whose removal clean-up runs are counted, so that a folder added again
// meanwhile waits for its clean-up before its row and scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace routes::library {

// Runs work on a new detached thread; work must not throw.
void run_in_background(std::function<void()> work);

// Blocks until every piece of work started so far has ended (tests).
void wait_for_background_work();

// A removal clean-up of path begins / ends; overlapping clean-ups of one
// path are counted, and the path stays listed until the last one ends.
void begin_cleaning(const std::string& path);
void end_cleaning(const std::string& path);

// The paths whose clean-up runs, each once.
std::vector<std::string> cleaning_folders();

// Blocks while a clean-up of path runs.
void wait_until_not_cleaning(const std::string& path);

}  // namespace routes::library
