// The lines printed through the scanner's print, collected for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "scanner/logging.h"

namespace scanner_test {

// Collects every line printed through the scanner's print while it lives.
class LogCapture {
  public:
    LogCapture() {
        scanner::logging::set_print_function([this](const scanner::logging::PrintCall& call) {
            std::lock_guard lock(mutex_);
            lines_.push_back(scanner::logging::print_message(call));
        });
    }
    ~LogCapture() { scanner::logging::set_print_function(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace scanner_test
