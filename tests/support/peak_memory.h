// How much a call raises this process's peak resident memory, for tests that
// a hostile input costs no more than a bound: the kernel's peak mark is reset
// (/proc/self/clear_refs) before the call and read (VmHWM) after it.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

// A "Vm..." figure of /proc/self/status in bytes, or nothing.
inline std::optional<std::int64_t> process_status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return std::nullopt;
}

// Bytes the peak resident memory rose above the resident memory at the call's
// start; nothing where the peak mark cannot be reset.
inline std::optional<std::int64_t> peak_memory_growth(const std::function<void()>& call) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        if (!(reset << "5" << std::flush)) return std::nullopt;
    }
    const std::optional<std::int64_t> before = process_status_bytes("VmRSS");
    call();
    const std::optional<std::int64_t> peak = process_status_bytes("VmHWM");
    if (!before || !peak) return std::nullopt;
    return *peak - *before;
}

}  // namespace test_support
