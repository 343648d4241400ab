/*
 * Turns doubles and 64-bit integers into log text, each function on its own and without shared
 * state.
 */
#include "scanner/orchestrator/scan_lines.h"

#include <cstdio>
#include <cstdlib>

#include "util/json_text.h"

namespace scanner::orchestrator {

std::string fixed(double value, int decimals) {
    char text[64];
    int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::string(text, static_cast<std::size_t>(length));
}

std::string shortest(double value) { return util::python_float_repr(value); }

std::string grouped(std::int64_t value) {
    // Negated as unsigned, because the smallest int64 has no positive counterpart in its own type.
    std::string digits = std::to_string(value < 0 ? -static_cast<std::uint64_t>(value)
                                                  : static_cast<std::uint64_t>(value));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, divide by 3: in
        // 1234567 before 2 and 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

}  // namespace scanner::orchestrator
