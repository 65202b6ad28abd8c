#pragma once

// CBOR data items (RFC 8949) appended to a growing byte buffer: definite-length maps and arrays,
// text strings, unsigned integers in their shortest head, floats in the shortest of the 16-, 32-
// and 64-bit forms that keeps the value bit for bit, and the simple values false, true and null.
// No indefinite lengths, semantic tags or byte strings are written. The caller writes a map's
// keys and values in turn after announcing how many entries follow; nothing is checked and
// nothing fails.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::support {

// The small writes are forced inline: a model package is millions of them, and a call each would
// cost more than the bytes.
class CborWriter {
 public:
  CborWriter() = default;

  [[gnu::always_inline]] void map_header(std::size_t entries) { head(5, entries); }
  [[gnu::always_inline]] void array_header(std::size_t elements) { head(4, elements); }
  [[gnu::always_inline]] void text(std::string_view value) {
    head(3, value.size());
    raw(value.data(), value.size());
  }
  [[gnu::always_inline]] void unsigned_integer(std::uint64_t value) { head(0, value); }
  void float64(double value);
  [[gnu::always_inline]] void boolean(bool value) { byte(value ? 0xF5 : 0xF4); }
  [[gnu::always_inline]] void null() { byte(0xF6); }
  // Bytes that already form whole items (a text encoded ahead of time): the first `n` bytes of
  // `items`, which is readable for `Padded` bytes and copied with one copy of that fixed length.
  template <std::size_t Padded>
  [[gnu::always_inline]] void encoded_padded(const std::uint8_t* items, std::size_t n) {
    std::memcpy(room(Padded), items, Padded);
    used_ += n;
  }

  std::span<const std::uint8_t> bytes() const { return {out_.data(), used_}; }
  std::vector<std::uint8_t> take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  [[gnu::always_inline]] std::uint8_t* room(std::size_t n) {
    if (out_.size() - used_ < n) [[unlikely]] {
      grow(n);
    }
    return out_.data() + used_;
  }
  void grow(std::size_t n);
  [[gnu::always_inline]] void byte(std::uint8_t b) {
    *room(1) = b;
    ++used_;
  }
  [[gnu::always_inline]] void raw(const char* data, std::size_t n) {
    std::uint8_t* at = room(n);
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(data[i]);
    } else {
      std::memcpy(at, data, n);
    }
    used_ += n;
  }
  // A major type and its argument in the shortest head: inline below 24, else 1, 2, 4 or 8 bytes.
  [[gnu::always_inline]] void head(std::uint8_t major, std::uint64_t argument) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
      byte(static_cast<std::uint8_t>(type | argument));
    } else {
      long_head(type, argument);
    }
  }
  void long_head(std::uint8_t type, std::uint64_t argument);

  std::vector<std::uint8_t> out_;  // its bytes past `used_` are room not yet written
  std::size_t used_ = 0;
};

// The 16-bit (half precision) bits that hold `value` exactly, NaN payloads included; false when
// the value needs more bits.
bool to_half_exactly(double value, std::uint16_t& half);

}  // namespace veltrane::support
