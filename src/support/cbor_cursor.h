#pragma once

// The syntax layer of CBOR reading (RFC 8949): a cursor over an in-memory byte sequence that
// decodes item heads, reads string bodies, skips whole items iteratively and keeps the nesting
// budget. It knows nothing of records; the record layer (core/ir/reader.h) drives it.
//
// No length announced by the input is trusted: a string body is read only when that many bytes
// remain, and nothing is allocated for it beyond the bytes actually present.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

inline constexpr std::uint64_t kCborFalse = 20;
inline constexpr std::uint64_t kCborTrue = 21;
inline constexpr std::uint64_t kCborNull = 22;
inline constexpr std::uint64_t kCborUndefined = 23;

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
  std::expected<CborHead, CborReadError> pull();
  void push(const CborHead& head);

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // The body of a definite string whose head was pulled, in place.
  std::expected<std::string_view, CborReadError> take(std::uint64_t length);
  // The whole body of a string whose head was pulled, definite or in chunks; text is checked for
  // UTF-8 (a syntax error at the head's offset).
  std::expected<void, CborReadError> read_string(const CborHead& head, std::string& out);

  // Takes one level of the nesting budget, or fails with the recursion-limit error.
  std::expected<void, CborReadError> enter();
  void leave() { ++budget_; }

  // Skips one whole item: every array, map and semantic tag in it takes a level while it is open,
  // text must be UTF-8, and only the simple values false, true, null and undefined may appear.
  std::expected<void, CborReadError> skip_value();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int budget_;
  std::optional<CborHead> pushed_{};
};

// Half-precision bits widened to a double.
double widen_half(std::uint16_t half);

}  // namespace veltrane::support
