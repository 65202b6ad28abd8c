#pragma once

// JSON text written straight into a growing buffer, compact or indented by two spaces. The
// caller opens and closes objects and arrays and writes keys and values in order; the writer
// places the separators, line breaks and indentation. It checks nothing the caller writes beyond
// what its own layout needs, and never fails.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/check.h"

namespace veltrane::support {

// Whether a text is written between quotation marks as it is: no quotation mark, backslash or
// control character. Constant texts known to be plain (record keys, tags) skip the escaping scan.
constexpr bool is_plain_json_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

// A text that only grows at its end. Writers ask for room for the next few bytes and write them
// in place, so a byte costs a store rather than a bounds-checked append; the room grows by
// doubling from 128 bytes.
class GrowingText {
 public:
  GrowingText() { grow(128); }

  // Room for `n` more bytes at the end; `commit` then counts those actually written.
  char* room(std::size_t n) {
    if (buffer_.size() - used_ < n) [[unlikely]] {
      grow(n);
    }
    return buffer_.data() + used_;
  }
  void commit(std::size_t n) { used_ += n; }

  void push(char c) {
    *room(1) = c;
    ++used_;
  }
  void append(std::string_view text) {
    char* at = room(text.size());
    if (text.size() <= 16) {
      // Short texts (names, operators, small numbers) are the common case; a library call per
      // handful of bytes would cost more than the bytes.
      for (std::size_t i = 0; i < text.size(); ++i) at[i] = text[i];
    } else {
      std::memcpy(at, text.data(), text.size());
    }
    used_ += text.size();
  }
  // The first `n` bytes of `data`, which is readable for `Padded` bytes: one fixed-size copy
  // (a couple of vector moves) instead of a copy of run-time length.
  template <std::size_t Padded>
  void append_padded(const char* data, std::size_t n) {
    std::memcpy(room(Padded), data, Padded);
    used_ += n;
  }

  std::string_view view() const { return {buffer_.data(), used_}; }
  std::string take();

 private:
  void grow(std::size_t n);

  std::string buffer_;  // its bytes past `used_` are room not yet written
  std::size_t used_ = 0;
};

class JsonWriter {
 public:
  enum class Layout : std::uint8_t {
    Compact,  // no whitespace anywhere
    Pretty,   // one entry or element per line, two spaces per level, ": " after a key
  };

  explicit JsonWriter(Layout layout = Layout::Compact) : layout_(layout) { outer_has_items_.reserve(32); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next object entry; its value follows with one of the value calls.
  void key(std::string_view name);
  // The same for a key already written as `"name":` (quotation marks and colon included, known to
  // need no escaping), in an array readable for `Padded` bytes.
  template <std::size_t Padded>
  void encoded_key(const char* quoted_with_colon, std::size_t n) {
    before_key();
    out_.append_padded<Padded>(quoted_with_colon, n);
    after_key();
  }

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  // The shortest form that reads back to the same double; a non-finite value is written as null.
  void number(double value);
  void string(std::string_view text);
  // The same for a text already written with its quotation marks (known to need no escaping), in
  // an array readable for `Padded` bytes.
  template <std::size_t Padded>
  void encoded_string(const char* quoted, std::size_t n) {
    before_value();
    out_.append_padded<Padded>(quoted, n);
  }

  // The text so far; complete once every object and array opened has been closed.
  std::string_view text() const { return out_.view(); }
  std::string take() { return out_.take(); }

 private:
  void open(char bracket) {
    before_value();
    out_.push(bracket);
    outer_has_items_.push_back(has_items_ ? 1 : 0);
    has_items_ = false;
    ++depth_;
  }
  void close(char bracket) {
    check_can_close();
    const bool had_items = has_items_;
    has_items_ = outer_has_items_.back() != 0;
    outer_has_items_.pop_back();
    --depth_;
    // An empty object or array stays on one line: {} and [].
    if (layout_ == Layout::Pretty && had_items) {
      newline_and_indent(depth_);
    }
    out_.push(bracket);
  }
  void check_can_close() const {
    VELTRANE_CHECK(depth_ > 0 && !after_key_, "JSON closed without an open object or array");
  }
  void check_can_key() const { VELTRANE_CHECK(depth_ > 0 && !after_key_, "JSON key outside an object"); }
  // Separator, line break and indentation before a value that is an array element (a value after
  // a key needs none: it stays on the key's line).
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) {
      return;  // the top-level value
    }
    if (has_items_) {
      out_.push(',');
    }
    has_items_ = true;
    if (layout_ == Layout::Pretty) {
      newline_and_indent(depth_);
    }
  }
  void newline_and_indent(std::size_t depth) {
    // One copy of fixed length from a line break and a run of spaces; deeper levels than it holds
    // take the slow path.
    static constexpr std::size_t kShallow = 31;
    const std::size_t n = 1 + 2 * depth;
    if (depth <= kShallow) [[likely]] {
      out_.append_padded<64>(kIndentation, n);
    } else {
      deep_newline_and_indent(depth);
    }
  }
  void deep_newline_and_indent(std::size_t depth);
  void before_key() {
    check_can_key();
    before_value();
  }
  void after_key() {
    if (layout_ == Layout::Pretty) {
      out_.push(' ');
    }
    after_key_ = true;
  }

  static const char kIndentation[64];

  GrowingText out_;
  Layout layout_;
  // Whether the innermost open object or array has an entry or element yet; the same flags of the
  // enclosing ones wait in `outer_has_items_`.
  bool has_items_ = false;
  bool after_key_ = false;
  std::size_t depth_ = 0;
  std::vector<std::uint8_t> outer_has_items_;
};

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for those
// control characters, \u00xx (lowercase hex) for the other characters below U+0020; every other
// byte (U+007F and non-ASCII UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view text);
void append_json_string(GrowingText& out, std::string_view text);

}  // namespace veltrane::support
