// Number forms shared by every module.
#pragma once
#include <cstdint>
#include <string>

namespace tarnix {

// The n-place decimal nearest to the exact value of the stored double; an exact tie goes to
// the even digit (0.03125 -> 0.0312; 2.675 -> 2.67 because that double is below 2.675).
double round_places(double x, int n);

// Shortest text that reads back as the same double, always with a fractional part or an
// exponent: 0.5, 1.0, 0.0123, 12.375, 1e-05, 1e+16 (exponent form below 1e-4 and from 1e16 on),
// "inf", "-inf", "nan".
std::string repr_double(double x);

// Whole number with thousands separators: 2000000 -> "2,000,000".
std::string thousands(std::int64_t n);

// Fixed decimals, "%.Nf" style: fixed(0.12345, 4) -> "0.1235" (the exact double decides).
std::string fixed(double x, int places);

}  // namespace tarnix
