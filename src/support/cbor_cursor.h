#pragma once

// The syntax layer of CBOR reading (RFC 8949): a cursor over an in-memory byte sequence that
// decodes item heads, reads string bodies, skips whole items iteratively and keeps the nesting
// budget. It knows nothing of records; the record layer (core/ir/reader.h) drives it.
//
// No length announced by the input is trusted: a string body is read only when that many bytes
// remain, and nothing is allocated for it beyond the bytes actually present.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace veltrane::support {

// The failure of a CBOR read: the input ended inside an item, a malformed item at a byte offset,
// a reader's refusal (with an offset only where the decoder itself refused), or nesting too deep.
struct CborReadError {
  enum class Kind : std::uint8_t { Io, Syntax, Semantic, RecursionLimitExceeded };

  Kind kind = Kind::Semantic;
  std::optional<std::uint64_t> offset{};
  std::string message{};

  static CborReadError end_of_input() { return {Kind::Io, std::nullopt, {}}; }
  static CborReadError syntax(std::uint64_t at) { return {Kind::Syntax, at, {}}; }
  static CborReadError semantic(std::string text, std::optional<std::uint64_t> at = std::nullopt) {
    return {Kind::Semantic, at, std::move(text)};
  }
  static CborReadError recursion_limit() { return {Kind::RecursionLimitExceeded, std::nullopt, {}}; }

  // The debug form carried by decode errors: Io(...), Syntax(N), Semantic(None, "..."),
  // RecursionLimitExceeded.
  std::string debug() const;
  bool operator==(const CborReadError&) const = default;
};

// One item head. `argument` is the integer, the length of a definite string, array or map, the
// tag number or the simple value; `definite` is false for the indefinite forms.
struct CborHead {
  enum class Major : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float, Break };

  Major major = Major::Unsigned;
  std::uint64_t argument = 0;
  bool definite = true;
  double float_value = 0.0;
  std::size_t offset = 0;

  bool is_simple(std::uint64_t value) const { return major == Major::Simple && argument == value; }
};

static_assert(static_cast<int>(CborHead::Major::Unsigned) == 0 && static_cast<int>(CborHead::Major::Tag) == 6,
              "majors 0 to 6 name their enumerators by number");

inline constexpr std::uint64_t kCborFalse = 20;
inline constexpr std::uint64_t kCborTrue = 21;
inline constexpr std::uint64_t kCborNull = 22;
inline constexpr std::uint64_t kCborUndefined = 23;

// Half-precision bits widened to a double.
double widen_half(std::uint16_t half);

class CborCursor {
 public:
  // The longest key or variant name that can be compared in place.
  static constexpr std::size_t kScratchSize = 4096;
  static constexpr int kNestingBudget = 256;

  explicit CborCursor(std::span<const std::uint8_t> bytes, int nesting_budget = kNestingBudget)
      : bytes_(bytes), budget_(nesting_budget) {}

  // Where the cursor stands, with its nesting budget and any head put back: a reader that tries one
  // way of reading an item can go back and read it another way.
  struct Mark {
    std::size_t pos = 0;
    int budget = 0;
    std::optional<CborHead> pushed{};
  };
  Mark mark() const { return {pos_, budget_, pushed_}; }
  void reset(const Mark& mark) {
    pos_ = mark.pos;
    budget_ = mark.budget;
    pushed_ = mark.pushed;
  }

  // The next head; a head put back with `push` comes first.
  std::expected<CborHead, CborReadError> pull() {
    // Most heads of a model hold their argument in the initial byte: they are decoded here, inline.
    if (!pushed_ && pos_ < bytes_.size()) {
      const std::uint8_t initial = bytes_[pos_];
      const std::uint8_t major = initial >> 5;
      if ((initial & 0x1F) < 24 && major <= 6) {
        CborHead head;
        head.major = static_cast<CborHead::Major>(major);  // majors 0 to 6 are the first enumerators in order
        head.argument = initial & 0x1F;
        head.offset = pos_++;
        return head;
      }
    }
    return pull_any();
  }
  void push(const CborHead& head) { pushed_ = head; }

  // Quick reads of the items a model is mostly made of. Each takes the next item only when it has
  // the stated form, no head is put back and the whole item is present; otherwise it consumes
  // nothing and leaves the item to pull(), which reads the same bytes to the same value.
  //
  // The initial byte of the next item; none when a head is put back or no byte remains.
  std::optional<std::uint8_t> peek_initial() const {
    if (pushed_ || pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_];
  }
  // Steps over an item that is its initial byte alone (as peek_initial gave it).
  void skip_initial() { ++pos_; }
  // A text string of definite length below 256 whose bytes are ASCII (so valid UTF-8), in place; an
  // empty view without data for any other item.
  std::string_view take_ascii_text() {
    const std::optional<std::uint8_t> initial = peek_initial();
    if (!initial) return {};
    std::size_t length = 0;
    std::size_t at = pos_ + 1;
    if (*initial >= 0x60 && *initial <= 0x77) {
      length = *initial - 0x60u;
    } else if (*initial == 0x78 && at < bytes_.size()) {
      length = bytes_[at++];
    } else {
      return {};
    }
    if (length > bytes_.size() - at) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at), length);
    if (length <= 8 && bytes_.size() - at >= 8) {
      // Most names are this short: one load covers them, the bytes past the text masked off.
      std::uint64_t word;
      std::memcpy(&word, text.data(), 8);
      const std::uint64_t ours = length == 8 ? ~std::uint64_t{0}
                                 : std::endian::native == std::endian::little ? (std::uint64_t{1} << (8 * length)) - 1
                                                                              : ~(~std::uint64_t{0} >> (8 * length));
      if ((word & ours & 0x8080808080808080ull) != 0) return {};
    } else if (ascii_prefix(text) != length) {
      return {};
    }
    pos_ = at + length;
    return text;
  }
  // A text string that holds exactly the bytes of `text` (below 256), its length in the shortest
  // head, as keys and tags are written: the bytes are compared in place, and being the same as
  // `text` they need no UTF-8 check of their own.
  [[gnu::always_inline]] bool take_text(std::string_view text) {
    const std::size_t head = text.size() < 24 ? 1 : 2;
    if (pushed_ || text.size() > 255 || remaining() < head + text.size()) return false;
    if (head == 1 ? bytes_[pos_] != 0x60 + text.size() : bytes_[pos_] != 0x78 || bytes_[pos_ + 1] != text.size()) {
      return false;
    }
    if (!same_text(std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_ + head), text.size()), text)) {
      return false;
    }
    pos_ += head + text.size();
    return true;
  }
  // An unsigned integer.
  bool take_unsigned(std::uint64_t& value) {
    const std::optional<std::uint8_t> initial = peek_initial();
    if (!initial || *initial > 0x1B) return false;
    if (*initial < 0x18) {
      value = *initial;
      ++pos_;
      return true;
    }
    const std::size_t n = std::size_t{1} << (*initial - 0x18);
    if (remaining() - 1 < n) return false;
    value = big_endian(bytes_.data() + pos_ + 1, n);
    pos_ += 1 + n;
    return true;
  }
  // A half-, single- or double-precision float, widened as pull() widens it.
  bool take_float(double& value) {
    const std::optional<std::uint8_t> initial = peek_initial();
    if (!initial || *initial < 0xF9 || *initial > 0xFB) return false;
    const std::size_t n = std::size_t{1} << (*initial - 0xF8);
    if (remaining() - 1 < n) return false;
    value = float_of_width(big_endian(bytes_.data() + pos_ + 1, n), n);
    note_float(value);
    pos_ += 1 + n;
    return true;
  }

  // Whether any float decoded so far (by pull or take_float, including any read again after a
  // reset) was a NaN or an infinity: when none was, a reader need not search what it built from
  // the input for one.
  bool met_non_finite_float() const { return met_non_finite_; }

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // The body of a definite string whose head was pulled, in place.
  std::expected<std::string_view, CborReadError> take(std::uint64_t length) {
    if (length > remaining()) {
      pos_ = bytes_.size();
      return std::unexpected(CborReadError::end_of_input());
    }
    const std::string_view out(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return out;
  }
  // The whole body of a string whose head was pulled, definite or in chunks; text is checked for
  // UTF-8 (a syntax error at the head's offset).
  std::expected<void, CborReadError> read_string(const CborHead& head, std::string& out);

  // Takes one level of the nesting budget, or fails with the recursion-limit error.
  [[gnu::always_inline]] std::expected<void, CborReadError> enter() {
    if (!take_level()) [[unlikely]] return std::unexpected(CborReadError::recursion_limit());
    return {};
  }
  void leave() { ++budget_; }
  // enter() as a yes or no, for a reader that words the refusal itself.
  [[gnu::always_inline]] bool take_level() {
    if (budget_ == 0) [[unlikely]] return false;
    --budget_;
    return true;
  }

  // Skips one whole item: every array, map and semantic tag in it takes a level while it is open,
  // text must be UTF-8, and only the simple values false, true, null and undefined may appear.
  std::expected<void, CborReadError> skip_value();

 private:
  std::expected<CborHead, CborReadError> pull_any();
  // The argument of `width` bytes (1, 2, 4 or 8, all present) at `at`, each width read as one load.
  [[gnu::always_inline]] static std::uint64_t big_endian(const std::uint8_t* at, std::size_t width) {
    const auto swapped = [](auto word) { return std::endian::native == std::endian::little ? std::byteswap(word) : word; };
    switch (width) {
      case 1:
        return *at;
      case 2: {
        std::uint16_t w;
        std::memcpy(&w, at, 2);
        return swapped(w);
      }
      case 4: {
        std::uint32_t w;
        std::memcpy(&w, at, 4);
        return swapped(w);
      }
      default: {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        return swapped(w);
      }
    }
  }
  // The float whose bits of `width` bytes (2, 4 or 8) are `bits`, widened to a double.
  static double float_of_width(std::uint64_t bits, std::size_t width) {
    if (width == 2) return widen_half(static_cast<std::uint16_t>(bits));
    if (width == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    return std::bit_cast<double>(bits);
  }
  // The exponent bits all set: a NaN or an infinity of any width once widened.
  void note_float(double value) {
    met_non_finite_ |= (std::bit_cast<std::uint64_t>(value) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int budget_;
  std::optional<CborHead> pushed_{};
  bool met_non_finite_ = false;
};

}  // namespace veltrane::support
