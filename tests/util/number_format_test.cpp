/*
 * Checks util::python_round against a table of expected results, then with non-finite and
 * overflowing input. The comparison is exact, without a tolerance, because a result one bit off is
 * already a different double. The rows are grouped by what decides the result: the stored binary
 * value, an exact tie, rounding to the left of the decimal point, and digit counts far beyond what
 * a double can hold.
 */
#include "util/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Results as Python's round(x, ndigits) gives them; a signed zero must keep
// its sign.
TEST(NumberFormat, RoundsLikePython) {
    const struct {
        double x;
        int ndigits;
        double python;
    } cases[] = {
        // the exact binary value decides: 2.675 is stored below the tie
        {2.675, 2, 2.67},
        {1.005, 2, 1.0},
        {0.045, 2, 0.04},
        {99.995, 2, 100.0},
        {0.15, 1, 0.1},
        {0.35, 1, 0.3},
        {1234.5678, 3, 1234.568},
        {3.14159, 0, 3.0},
        {0.1, 1, 0.1},
        // exact ties go to the even neighbour
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {0.25, 1, 0.2},
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-2.5, 0, -2.0},
        {0.5, 0, 0.0},
        {4503599627370495.5, 0, 4503599627370496.0},
        {-0.4, 0, -0.0},
        // negative ndigits round to tens, hundreds, ...
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {1250.0001, -2, 1300.0},
        {-1250.0, -2, -1200.0},
        {-5.0, -1, -0.0},
        {5.0, -1, 0.0},
        {15.0, -1, 20.0},
        {49.9, -2, 0.0},
        {50.0, -2, 0.0},
        {51.0, -2, 100.0},
        {123.456, -1, 120.0},
        {12345678901234567890.0, -5, 1.23456789012346e+19},
        {1.5e300, -300, 2e300},
        {1e300, -299, 1e300},
        {1.7976931348623157e308, -300, 1.79769313e308},
        // extreme ndigits
        {1.7976931348623157e308, 5, 1.7976931348623157e308},
        {1.0000000000000002e16, 0, 1.0000000000000002e16},
        {2.5e-320, 323, 2.5e-320},
        {5e-324, 323, 0.0},
        {5e-324, 400, 5e-324},
        {123.456, -400, 0.0},
        {-123.456, -400, -0.0},
        {0.0, 3, 0.0},
        {-0.0, 3, -0.0},
    };
    for (const auto& c : cases) {
        const double rounded = util::python_round(c.x, c.ndigits);
        EXPECT_EQ(rounded, c.python) << c.x << " " << c.ndigits;
        // 0.0 and -0.0 compare equal, so the check above would accept either one. Only the sign
        // bit tells the -0.0 expected for -0.4 at 0 digits from a plain 0.0.
        EXPECT_EQ(std::signbit(rounded), std::signbit(c.python)) << c.x << " " << c.ndigits;
    }
}

TEST(NumberFormat, NonFiniteAndOverflow) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // NaN is unequal even to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(util::python_round(std::nan(""), 2)));
    EXPECT_EQ(util::python_round(kInf, -2), kInf);
    EXPECT_EQ(util::python_round(-kInf, 2), -kInf);
    // Python raises OverflowError here
    EXPECT_EQ(util::python_round(1.7976931348623157e308, -308), kInf);
    // Counted in units of 1e308 this is about -1.8, which rounds to -2, and -2e308 lies outside
    // the range of a double.
    EXPECT_EQ(util::python_round(-1.7976931348623157e308, -308), -kInf);
}

}  // namespace
