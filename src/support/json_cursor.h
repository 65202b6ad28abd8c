#pragma once

// The syntax layer of JSON reading: a cursor over one whole UTF-8 text that parses strings,
// numbers and literals, steps through arrays and objects, skips values of any depth, keeps the
// nesting budget and positions every error by line and byte column. It knows nothing of records;
// the record layer (core/ir/reader.h) drives it.
//
// Positions: a fault found at the next unread byte is reported at that byte; a fault found after a
// value or bracket has been consumed is reported at the last byte consumed. Lines count from 1,
// columns are bytes from 1 within the line; once the whole text is consumed the position is the
// end of the text (column = bytes after the last line feed).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace veltrane::support {

struct JsonReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;
  bool operator==(const JsonReadError&) const = default;
};

// A number as written: an integer without a minus sign up to 2^64-1, a negative integer down to
// -2^63, or anything else (a fraction, an exponent, an integer outside those ranges, -0) as a float.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  double as_double() const;
};

class JsonCursor {
 public:
  // At most 127 arrays and objects may be open at once: opening one takes a unit, and the reading
  // fails when the counter reaches 0.
  static constexpr int kNestingBudget = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Where the cursor stands and how much nesting budget it has: a reader that tries one way of
  // reading a value can go back and read it another way.
  struct Mark {
    std::size_t pos = 0;
    int budget = 0;
  };
  Mark mark() const { return {pos_, budget_}; }
  void reset(const Mark& mark) {
    pos_ = mark.pos;
    budget_ = mark.budget;
  }

  // Skips space, tab, line feed and carriage return; the next byte, or none at the end.
  std::optional<char> peek();
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }

  JsonReadError error_here(std::string message) const;
  JsonReadError error_consumed(std::string message) const;

  // Takes one unit of the nesting budget, or fails with "recursion limit exceeded".
  std::expected<void, JsonReadError> enter();
  void leave() { ++budget_; }

  // Whether `c` can start a JSON value.
  static bool starts_value(char c);

  // The string at the next byte (which must be '"'), escapes decoded. The view stays valid until
  // the next string is parsed.
  std::expected<std::string_view, JsonReadError> parse_string();
  // The string at the next byte when it is `text` between quotation marks, with no escape (`text`
  // holding no quotation mark, backslash or control character): what parse_string would give,
  // compared in place. False, with nothing consumed, for any other string.
  [[gnu::always_inline]] bool take_string(std::string_view text) {
    if (text_.size() - pos_ < text.size() + 2 || text_[pos_] != '"' || text_[pos_ + 1 + text.size()] != '"') {
      return false;
    }
    if (!same_text(text_.substr(pos_ + 1, text.size()), text)) return false;
    pos_ += text.size() + 2;
    return true;
  }
  // The number at the next byte (a minus sign or a digit).
  std::expected<JsonNumber, JsonReadError> parse_number();
  // One of the literals true, false, null, which must stand at the next byte.
  std::expected<void, JsonReadError> parse_literal(std::string_view word);

  // Steps through an object whose '{' has been consumed: true when an entry follows (the cursor
  // then stands at the key's '"'), false once the closing '}' has been consumed. `first` is true
  // for the first call on the object.
  std::expected<bool, JsonReadError> next_entry(bool first);
  // Consumes the ':' after a key.
  std::expected<void, JsonReadError> colon();
  // Steps through an array whose '[' has been consumed: true when an element follows, false once
  // the closing ']' has been consumed.
  std::expected<bool, JsonReadError> next_element(bool first);
  // After the last element a record in array form can take: the closing ']' must follow.
  std::expected<void, JsonReadError> close_array_exactly();

  // Skips one well-formed value of any depth; it takes none of the nesting budget and never
  // recurses, so its depth is bounded only by the text.
  std::expected<void, JsonReadError> skip_value();

  // After the top-level value only whitespace may follow ("trailing characters").
  std::expected<void, JsonReadError> finish();

 private:
  JsonReadError error_after(std::size_t counted, std::string message) const;
  std::expected<void, JsonReadError> skip_scalar(char c);
  std::expected<char32_t, JsonReadError> hex_escape();

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::string scratch_;
};

}  // namespace veltrane::support
