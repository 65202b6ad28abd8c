/*
 * Spells doubles as decimal text for messages and JSON. Both writers start from shortest_digits,
 * which takes the shortest round-trip scientific text from std::to_chars and splits it into a
 * sign, bare digits and an exponent in the 0.digits × 10^exponent convention. message_number lays
 * those digits out positionally. write_json_number picks the positional or the exponent form by
 * that exponent, and json_number copies its bytes into a string. NaN and infinities are handled
 * before any digits are taken.
 */
#include "support/number_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "support/check.h"

namespace veltrane::support {
namespace {

// The shortest round-trip digits of a finite double: value = ±0.digits × 10^exponent. The digits
// live in the struct itself, so spelling a number allocates nothing.
struct ShortestDigits {
  bool negative = false;
  char digits[24];       // no leading or trailing zeros, except the single "0" of a zero
  std::size_t count = 0;  // digits used
  int exponent = 0;
};

// For 1.5, to_chars gives "1.5e+00", so the digits are "15", the count is 2 and the exponent is 1;
// 100.0 gives "1e+02", the digit "1" and the exponent 3.
ShortestDigits shortest_digits(double v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  VELTRANE_CHECK(ec == std::errc{}, "shortest digits of a double do not fit the buffer");

  // Scientific form: [-]d[.ddd]e(+|-)xx
  ShortestDigits out;
  const char* p = buffer;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') {
      VELTRANE_CHECK(out.count < sizeof out.digits, "more shortest digits than a double has");
      out.digits[out.count++] = *p;
    }
  }
  VELTRANE_CHECK(p < end, "scientific form without an exponent");
  ++p;
  // std::from_chars does not read a leading '+', so it is stepped over; a '-' stays for from_chars
  // to read.
  if (*p == '+') ++p;
  int scientific_exponent = 0;
  const auto parsed = std::from_chars(p, end, scientific_exponent);
  VELTRANE_CHECK(parsed.ec == std::errc{}, "unreadable exponent in scientific form");
  // d.ddd × 10^e is 0.dddd × 10^(e+1).
  out.exponent = scientific_exponent + 1;
  return out;
}

// Positional layout of 0.digits × 10^exponent without an exponent.
void append_positional(std::string& out, const ShortestDigits& d) {
  const int n = static_cast<int>(d.count);
  const int exponent = d.exponent;
  // 0.001 has the digit "1" and exponent -2, giving "0." then two zeros then "1".
  if (exponent <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent), '0');
    out.append(d.digits, d.count);
  } else if (exponent >= n) {
    out.append(d.digits, d.count);
    out.append(static_cast<std::size_t>(exponent - n), '0');
  } else {
    out.append(d.digits, static_cast<std::size_t>(exponent));
    out.push_back('.');
    out.append(d.digits + exponent, static_cast<std::size_t>(n - exponent));
  }
}

}  // namespace

std::string message_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(v);
  std::string out;
  if (d.negative) out.push_back('-');
  append_positional(out, d);
  return out;
}

std::string json_number(double v) {
  char text[kJsonNumberMaxLength];
  // The writer adds no terminator, so the string's length comes from its return value.
  return std::string(text, write_json_number(text, v));
}

std::size_t write_json_number(char* out, double v) {
  char* at = out;
  const auto put = [&](const char* from, std::size_t n) {
    std::memcpy(at, from, n);
    at += n;
  };
  if (!std::isfinite(v)) {
    put("null", 4);
    return 4;
  }
  const ShortestDigits d = shortest_digits(v);
  const int n = static_cast<int>(d.count);
  const int kk = d.exponent;
  if (d.negative) *at++ = '-';
  // 1e15 has the digit "1" and kk 16, giving "1", fifteen zeros and ".0"; 1e16 has kk 17 and goes
  // to the exponent form.
  if (n <= kk && kk <= 16) {
    // An integer: keep a ".0" so the text reads back as a float.
    put(d.digits, d.count);
    std::memset(at, '0', static_cast<std::size_t>(kk - n));
    at += kk - n;
    put(".0", 2);
  } else if (0 < kk && kk <= 16) {
    put(d.digits, static_cast<std::size_t>(kk));
    *at++ = '.';
    put(d.digits + kk, static_cast<std::size_t>(n - kk));
  } else if (-5 < kk && kk <= 0) {
    put("0.", 2);
    std::memset(at, '0', static_cast<std::size_t>(-kk));
    at += -kk;
    put(d.digits, d.count);
  } else {
    *at++ = d.digits[0];
    if (n > 1) {
      *at++ = '.';
      put(d.digits + 1, d.count - 1);
    }
    *at++ = 'e';
    // kk - 1 is the scientific exponent again: 1.5e20 has the digits "15" and kk 21 and is written
    // "1.5e20", with no '+' sign.
    const auto [end, ec] = std::to_chars(at, out + kJsonNumberMaxLength, kk - 1);
    VELTRANE_CHECK(ec == std::errc{}, "exponent does not fit");
    at = end;
  }
  return static_cast<std::size_t>(at - out);
}

}  // namespace veltrane::support
