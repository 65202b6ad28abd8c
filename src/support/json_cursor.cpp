/*
 * Reads JSON text from an in-memory view, one token at a time, by moving a single position. It
 * reads strings, numbers sorted into unsigned, signed or float, the literals, and the commas,
 * colons and brackets of objects and arrays. A caller reads an object by calling next_entry, then
 * parse_string for the key, then colon, then the value, and repeats until next_entry returns
 * false. Arrays go the same way through next_element. skip_value walks over one whole value
 * without recursion. Every error carries a line and column worked out from how many bytes had been
 * read when it arose.
 */
#include "support/json_cursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "support/utf8.h"

namespace veltrane::support {

std::string JsonReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

double JsonNumber::as_double() const {
  switch (kind) {
    case Kind::Unsigned:
      return static_cast<double>(unsigned_value);
    case Kind::Signed:
      return static_cast<double>(signed_value);
    case Kind::Float:
      break;
  }
  return float_value;
}

std::optional<char> JsonCursor::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

JsonReadError JsonCursor::error_after(std::size_t counted, std::string message) const {
  counted = std::min(counted, text_.size());
  const std::string_view seen = text_.substr(0, counted);
  const std::uint64_t lines = static_cast<std::uint64_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t last_newline = seen.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  return {std::move(message), 1 + lines, counted - line_start};
}

// Counts the byte at the position as well, so the column names the offending character itself. At
// the end of the text this is the same as error_consumed.
JsonReadError JsonCursor::error_here(std::string message) const {
  return error_after(pos_ < text_.size() ? pos_ + 1 : text_.size(), std::move(message));
}

JsonReadError JsonCursor::error_consumed(std::string message) const { return error_after(pos_, std::move(message)); }

// The budget is decremented before the test, so a budget of N admits N-1 nested entries.
std::expected<void, JsonReadError> JsonCursor::enter() {
  if (--budget_ == 0) {
    return std::unexpected(error_here("recursion limit exceeded"));
  }
  return {};
}

// Whitespace is not among these, so the caller peeks past it first.
bool JsonCursor::starts_value(char c) {
  return c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n' || c == '[' ||
         c == '{';
}

std::expected<char32_t, JsonReadError> JsonCursor::hex_escape() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
    const char c = text_[pos_];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected(error_here("invalid escape"));
    }
    ++pos_;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The position must stand at the opening quotation mark. A returned view into the scratch text
// stays valid only until the next call, which clears it.
std::expected<std::string_view, JsonReadError> JsonCursor::parse_string() {
  ++pos_;  // the opening quotation mark
  scratch_.clear();
  std::size_t run_start = pos_;
  // A string without escapes is its own text: it is viewed in place, not copied.
  for (std::size_t end = pos_; end < text_.size(); ++end) {
    const char c = text_[end];
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) break;
    if (c == '"') {
      const std::string_view run = text_.substr(pos_, end - pos_);
      if (!valid_utf8(run)) break;
      pos_ = end + 1;
      return run;
    }
  }
  // Plain runs are validated and copied in one piece; escapes are decoded into the scratch text.
  const auto flush_run = [&]() -> std::expected<void, JsonReadError> {
    const std::string_view run = text_.substr(run_start, pos_ - run_start);
    if (!valid_utf8(run)) return std::unexpected(error_consumed("invalid UTF-8 in string"));
    scratch_.append(run);
    return {};
  };
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      if (auto ok = flush_run(); !ok) return std::unexpected(ok.error());
      ++pos_;
      return std::string_view(scratch_);
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Plain bytes are not copied one by one: flush_run copies them in one piece at the next escape
    // or at the closing quotation mark.
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // Flushing first keeps the decoded escape after the text that preceded it.
    if (auto ok = flush_run(); !ok) return std::unexpected(ok.error());
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto first = hex_escape();
        if (!first) return std::unexpected(first.error());
        char32_t code = *first;
        // A trailing surrogate with no leading one before it is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(error_consumed("invalid unicode code point"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A leading surrogate must be followed at once by the escape of a trailing one.
          if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
          if (text_[pos_] != '\\') return std::unexpected(error_here("lone leading surrogate in hex escape"));
          ++pos_;
          if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a string"));
          if (text_[pos_] != 'u') return std::unexpected(error_here("unexpected end of hex escape"));
          ++pos_;
          auto second = hex_escape();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error_consumed("lone leading surrogate in hex escape"));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(scratch_, code);
        break;
      }
      default:
        // Stepping back makes error_here point at the escape letter rather than past it.
        --pos_;
        return std::unexpected(error_here("invalid escape"));
    }
    // Plain text after the escape starts a new run.
    run_start = pos_;
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Follows the JSON number grammar: an optional minus, no leading zero before further digits, and
// at least one digit after a point or an exponent mark. The position must stand at the first
// character.
std::expected<JsonNumber, JsonReadError> JsonCursor::parse_number() {
  const std::size_t start = pos_;
  const auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  const bool negative = at(pos_) == '-';
  if (negative) ++pos_;
  if (!is_digit(at(pos_))) {
    if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a value"));
    return std::unexpected(error_here("invalid number"));
  }
  const std::size_t int_start = pos_;
  if (at(pos_) == '0') {
    ++pos_;
    // "01" is refused at its second digit.
    if (is_digit(at(pos_))) return std::unexpected(error_here("invalid number"));
  } else {
    while (is_digit(at(pos_))) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (at(pos_) == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(at(pos_))) {
      if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a value"));
      return std::unexpected(error_here("invalid number"));
    }
    while (is_digit(at(pos_))) ++pos_;
  }
  std::int64_t written_exponent = 0;
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    is_float = true;
    ++pos_;
    bool exponent_negative = false;
    if (at(pos_) == '+' || at(pos_) == '-') {
      exponent_negative = at(pos_) == '-';
      ++pos_;
    }
    if (!is_digit(at(pos_))) {
      if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a value"));
      return std::unexpected(error_here("invalid number"));
    }
    while (is_digit(at(pos_))) {
      // Saturates: only the sign and rough size of a huge exponent matter below.
      if (written_exponent < 1'000'000'000) written_exponent = written_exponent * 10 + (at(pos_) - '0');
      ++pos_;
    }
    if (exponent_negative) written_exponent = -written_exponent;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  JsonNumber number;
  // Up to 19 digits always fit 64 bits: the value is summed here rather than parsed again.
  if (!is_float && !negative && int_end - int_start <= 19) {
    for (std::size_t i = int_start; i < int_end; ++i) {
      number.unsigned_value = number.unsigned_value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
    }
    number.kind = JsonNumber::Kind::Unsigned;
    return number;
  }
  // Longer integers still become unsigned when they fit, up to 18446744073709551615. Negative ones
  // become signed when they fit 64 bits. Anything beyond, such as -9223372036854775809, falls
  // through to float.
  if (!is_float) {
    if (!negative) {
      const auto [end, ec] = std::from_chars(first, last, number.unsigned_value);
      if (ec == std::errc{} && end == last) {
        number.kind = JsonNumber::Kind::Unsigned;
        return number;
      }
    } else if (int_end - int_start != 1 || text_[int_start] != '0') {  // -0 is a float
      const auto [end, ec] = std::from_chars(first, last, number.signed_value);
      if (ec == std::errc{} && end == last) {
        number.kind = JsonNumber::Kind::Signed;
        return number;
      }
    }
  }
  number.kind = JsonNumber::Kind::Float;
  const auto [end, ec] = std::from_chars(first, last, number.float_value);
  // magnitude is the written exponent plus the count of integer digits from the first nonzero one,
  // or minus the count of zeros after the point when the integer part is zero. "123e400" gives
  // 403, while "0.001e-400" gives -402.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal exponent of the leading significant digit decides.
    std::int64_t magnitude = written_exponent;
    std::size_t i = int_start;
    while (i < int_end && text_[i] == '0') ++i;
    if (i < int_end) {
      magnitude += static_cast<std::int64_t>(int_end - i);
    } else if (at(int_end) == '.') {
      std::size_t k = int_end + 1;
      while (at(k) == '0') ++k;
      magnitude -= static_cast<std::int64_t>(k - int_end - 1);
    }
    // A positive magnitude means too large, which is an error; otherwise the value underflowed and
    // becomes a zero with the written sign.
    if (magnitude > 0) return std::unexpected(error_consumed("number out of range"));
    number.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != last) {
    return std::unexpected(error_consumed("invalid number"));
  }
  return number;
}

// At the end of the text, a partial word such as "tru" is reported as EOF rather than as a wrong
// identifier.
std::expected<void, JsonReadError> JsonCursor::parse_literal(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error_consumed("EOF while parsing a value"));
    if (text_[pos_] != expected) return std::unexpected(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

// Pass true right after '{'. A false result means the '}' was consumed. A true result leaves the
// position at the key's quotation mark without consuming it. Later calls demand a comma and refuse
// a comma followed directly by '}'.
std::expected<bool, JsonReadError> JsonCursor::next_entry(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(error_consumed("EOF while parsing an object"));
  if (*c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (*c != ',') return std::unexpected(error_here("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (!c) return std::unexpected(error_consumed("EOF while parsing a value"));
    if (*c == '}') return std::unexpected(error_here("trailing comma"));
  }
  if (*c != '"') return std::unexpected(error_here("key must be a string"));
  return true;
}

std::expected<void, JsonReadError> JsonCursor::colon() {
  const auto c = peek();
  if (!c) return std::unexpected(error_consumed("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(error_here("expected `:`"));
  ++pos_;
  return {};
}

// A true result leaves the position at the next element, past any whitespace, without checking
// that a value starts there.
std::expected<bool, JsonReadError> JsonCursor::next_element(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(error_consumed("EOF while parsing a list"));
  if (*c == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (*c != ',') return std::unexpected(error_here("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (!c) return std::unexpected(error_consumed("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(error_here("trailing comma"));
  }
  return true;
}

// For an array whose element count is fixed: after its last expected element only ']' is accepted.
// A further element is reported as trailing characters, and ",]" as a trailing comma.
std::expected<void, JsonReadError> JsonCursor::close_array_exactly() {
  auto c = peek();
  if (!c) return std::unexpected(error_consumed("EOF while parsing a list"));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    c = peek();
    if (c && *c == ']') return std::unexpected(error_here("trailing comma"));
  }
  return std::unexpected(error_here("trailing characters"));
}

// `c` is the peeked character, and the position stands at it. Anything that starts no scalar is
// refused here, a stray closing bracket included.
std::expected<void, JsonReadError> JsonCursor::skip_scalar(char c) {
  switch (c) {
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 't':
      return parse_literal("true");
    case 'f':
      return parse_literal("false");
    case 'n':
      return parse_literal("null");
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    return {};
  }
  return std::unexpected(error_here("expected value"));
}

std::expected<void, JsonReadError> JsonCursor::skip_value() {
  // One closing bracket per open container; grows with the text, never with the call stack.
  std::string open;
  while (true) {
    // A value starts here.
    auto c = peek();
    if (!c) return std::unexpected(error_consumed("EOF while parsing a value"));
    // Stays true when a whole value was consumed. Set false when a container was opened and its
    // first item still has to be read.
    bool placed = true;
    if (*c == '[') {
      ++pos_;
      auto more = next_element(true);
      if (!more) return std::unexpected(more.error());
      if (*more) {
        open.push_back(']');
        placed = false;
      }
    } else if (*c == '{') {
      ++pos_;
      auto more = next_entry(true);
      if (!more) return std::unexpected(more.error());
      if (*more) {
        auto key = parse_string();
        if (!key) return std::unexpected(key.error());
        if (auto ok = colon(); !ok) return ok;
        open.push_back('}');
        placed = false;
      }
    } else if (auto ok = skip_scalar(*c); !ok) {
      return ok;
    }
    if (!placed) continue;
    // A value ended: close containers until one has a further item.
    while (!open.empty()) {
      if (open.back() == ']') {
        auto more = next_element(false);
        if (!more) return std::unexpected(more.error());
        if (*more) break;
      } else {
        auto more = next_entry(false);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          auto key = parse_string();
          if (!key) return std::unexpected(key.error());
          if (auto ok = colon(); !ok) return ok;
          break;
        }
      }
      open.pop_back();
    }
    // The outermost value is complete.
    if (open.empty()) return {};
  }
}

// Only whitespace may follow the value.
std::expected<void, JsonReadError> JsonCursor::finish() {
  if (peek()) return std::unexpected(error_here("trailing characters"));
  return {};
}

}  // namespace veltrane::support
