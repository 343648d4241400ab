// Numbers as Python computes and prints them.
#pragma once

namespace util {

// Python's round(x, ndigits): the decimal value nearest to the exact binary
// value of x, ties to even, returned as the nearest double. NaN and the
// infinities stay as they are; where Python raises OverflowError (a result
// beyond the largest double) the result is the infinity of x's sign.
double python_round(double x, int ndigits);

}  // namespace util
