#include "util/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace util {

namespace {

// Beyond these, Python needs no rounding: every double keeps its value above
// the first, and rounds to a signed zero below the second.
constexpr int kNdigitsMax = 323;
constexpr int kNdigitsMin = -308;

// glibc prints the exact binary value and rounds it to nearest, ties to
// even, which is the decimal rounding Python does.
std::string fixed_text(double x, int decimals) {
    const int size = std::snprintf(nullptr, 0, "%.*f", decimals, x);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, x);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// Adds one to a string of decimal digits.
void increment_digits(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

// Rounds |x| to a multiple of 10^places (places > 0) on its exact decimal
// digits; returns the kept digits, to be read as digits * 10^places.
std::string round_integer_digits(double magnitude, int places) {
    const double integer_part = std::trunc(magnitude);
    const bool has_fraction = integer_part != magnitude;
    std::string digits = fixed_text(integer_part, 0);
    const auto dropped_count = static_cast<std::size_t>(places);
    if (digits.size() < dropped_count) digits.insert(0, dropped_count - digits.size(), '0');

    std::string kept = digits.substr(0, digits.size() - dropped_count);
    const std::string dropped = digits.substr(digits.size() - dropped_count);
    if (kept.empty()) kept = "0";
    const bool rest_is_zero =
        dropped.find_first_not_of('0', 1) == std::string::npos && !has_fraction;
    const bool kept_is_odd = (kept.back() - '0') % 2 == 1;
    if (dropped[0] > '5' || (dropped[0] == '5' && (!rest_is_zero || kept_is_odd))) {
        increment_digits(kept);
    }
    return kept;
}

}  // namespace

double python_round(double x, int ndigits) {
    if (!std::isfinite(x) || ndigits > kNdigitsMax) return x;
    if (ndigits < kNdigitsMin) return 0.0 * x;
    if (ndigits >= 0) return std::strtod(fixed_text(x, ndigits).c_str(), nullptr);

    const std::string kept = round_integer_digits(std::fabs(x), -ndigits);
    const std::string text = (std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(-ndigits);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace util
