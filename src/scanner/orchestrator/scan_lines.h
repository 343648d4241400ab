// Number forms of the folder scan's log lines (printf in the C locale), the
// frame lines of its log box, and the small text helpers of the scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scanner::orchestrator {

// Fixed-point with the given number of decimals: fixed(12, 1) is "12.0".
std::string fixed(double value, int decimals);
// The shortest text that reads back as the value, at least one decimal.
std::string shortest(double value);
// Commas between groups of three digits: 1234567 is "1,234,567".
std::string grouped(std::int64_t value);

inline constexpr std::string_view kBoxOpen =
    "  ┌──────────────────────────────────────────────────────";
inline constexpr std::string_view kBoxClose =
    "  └──────────────────────────────────────────────────────";

}  // namespace scanner::orchestrator
