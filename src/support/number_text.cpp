#include "support/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "support/check.h"

namespace veltrane::support {
namespace {

// The shortest round-trip digits of a finite double: value = ±0.digits × 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, except the single "0" of a zero
  int exponent = 0;
};

ShortestDigits shortest_digits(double v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  VELTRANE_CHECK(ec == std::errc{}, "shortest digits of a double do not fit the buffer");
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  // Scientific form: [-]d[.ddd]e(+|-)xx
  ShortestDigits out;
  std::size_t pos = 0;
  if (text[pos] == '-') {
    out.negative = true;
    ++pos;
  }
  const std::size_t e_pos = text.find('e', pos);
  VELTRANE_CHECK(e_pos != std::string_view::npos, "scientific form without an exponent");
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (text[i] != '.') out.digits.push_back(text[i]);
  }
  int scientific_exponent = 0;
  const char* exp_begin = text.data() + e_pos + 1;
  if (*exp_begin == '+') ++exp_begin;
  const auto parsed = std::from_chars(exp_begin, text.data() + text.size(), scientific_exponent);
  VELTRANE_CHECK(parsed.ec == std::errc{}, "unreadable exponent in scientific form");
  // d.ddd × 10^e is 0.dddd × 10^(e+1).
  out.exponent = scientific_exponent + 1;
  return out;
}

// Positional layout of 0.digits × 10^exponent without an exponent.
void append_positional(std::string& out, const std::string& digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  if (exponent <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent), '0');
    out += digits;
  } else if (exponent >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent), std::string::npos);
  }
}

}  // namespace

std::string message_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(v);
  std::string out;
  if (d.negative) out.push_back('-');
  append_positional(out, d.digits, d.exponent);
  return out;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  const ShortestDigits d = shortest_digits(v);
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  std::string out;
  if (d.negative) out.push_back('-');
  if (n <= kk && kk <= 16) {
    // An integer: keep a ".0" so the text reads back as a float.
    append_positional(out, d.digits, kk);
    out += ".0";
  } else if ((0 < kk && kk <= 16) || (-5 < kk && kk <= 0)) {
    append_positional(out, d.digits, kk);
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace veltrane::support
