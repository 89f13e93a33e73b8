/*
 * Converts numbers to text and rounds through text. round_places and fixed let printf decide on
 * the exact binary value, repr_double rearranges the shortest scientific digits, and thousands
 * groups integer digits. The functions are independent and keep no state.
 */
#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tarnix {

double round_places(double x, int n) {
  if (!std::isfinite(x)) return x;
  // glibc's printf converts the exact binary value and breaks exact ties to even.
  char buf[512];
  // The largest double has 309 integer digits, so with sign, point and terminator up to 200 places
  // fit.
  std::snprintf(buf, sizeof buf, "%.*f", n, x);
  return std::strtod(buf, nullptr);
}

std::string repr_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // like "-1.2345e+02" with the shortest digits
  // The sign is read from the text, not by comparing with zero, so -0.0 keeps its minus.
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e_pos = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];

  std::string out;
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    // 0.0123 arrives as 1.23e-02: digits "123", exponent -2, so one zero goes between the point
    // and the digits.
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // 12.375 has exponent 1, so two digits precede the point; 100.0 has the single digit "1" and
    // is padded with two zeros.
    auto int_len = static_cast<std::size_t>(exponent + 1);
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

std::string thousands(std::int64_t n) {
  auto magnitude = static_cast<unsigned long long>(n);
  // Negating as unsigned avoids signed overflow for the smallest int64.
  if (n < 0) magnitude = 0ull - magnitude;
  std::string digits = std::to_string(magnitude);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return n < 0 ? "-" + out : out;
}

std::string fixed(double x, int places) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", places, x);
  return buf;
}

}  // namespace tarnix
