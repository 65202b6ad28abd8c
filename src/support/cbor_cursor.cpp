/*
 * Reads CBOR from a byte buffer. pull_any decodes one item head (major type, argument, definite or
 * indefinite, float value) at the cursor, or returns a head pushed back earlier. read_string
 * gathers a text or byte string's body across its chunks. skip_value walks past one whole item of
 * any nesting, pairing every successful enter with one leave. CborReadError::debug renders an
 * error as text.
 */
#include "support/cbor_cursor.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/utf8.h"

namespace veltrane::support {

std::string CborReadError::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
    case Kind::Syntax:
      return "Syntax(" + std::to_string(offset.value_or(0)) + ")";
    case Kind::RecursionLimitExceeded:
      return "RecursionLimitExceeded";
    case Kind::Semantic:
      break;
  }
  std::string out = "Semantic(";
  out += offset ? "Some(" + std::to_string(*offset) + ")" : std::string("None");
  out += ", \"";
  for (const char c : message) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
      out.push_back('}');
    } else {
      out.push_back(c);
    }
  }
  out += "\")";
  return out;
}

double widen_half(std::uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  double value = 0.0;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? INFINITY : NAN;
    // The 10 payload bits move up 42 places to the top of the double's 52-bit mantissa.
    if (mantissa != 0) {
      // Keep the payload: widen bit for bit into the double's mantissa.
      const std::uint64_t bits = 0x7FF0000000000000ull | (static_cast<std::uint64_t>(mantissa) << 42);
      value = std::bit_cast<double>(bits);
    }
  } else {
    // Normal numbers: the implicit leading 1 is added as 1024, so 0x3C00 (exponent 15, mantissa 0)
    // gives 1024 × 2^-10 = 1.0.
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) ? -value : value;
}

std::expected<CborHead, CborReadError> CborCursor::pull_any() {
  if (pushed_) {
    CborHead head = *pushed_;
    pushed_.reset();
    return head;
  }
  CborHead head;
  head.offset = pos_;
  if (pos_ >= bytes_.size()) return std::unexpected(CborReadError::end_of_input());
  const std::uint8_t initial = bytes_[pos_++];
  const std::uint8_t major = initial >> 5;
  const std::uint8_t info = initial & 0x1F;
  std::uint64_t argument = info;
  // Info 24..27 reads 1, 2, 4 or 8 following bytes big-endian (e.g. 0x19 0x01 0x00 is unsigned
  // 256); info 28..30 is refused at the head's offset.
  if (info >= 24 && info <= 27) {
    const std::size_t n = std::size_t{1} << (info - 24);
    if (remaining() < n) return std::unexpected(CborReadError::end_of_input());
    argument = big_endian(bytes_.data() + pos_, n);
    pos_ += n;
  } else if (info >= 28 && info <= 30) {
    return std::unexpected(CborReadError::syntax(head.offset));
  }
  head.argument = argument;
  // Info 31 means indefinite length for strings, arrays and maps, and break for major 7; any other
  // major is a syntax error.
  if (info == 31) {
    switch (major) {
      case 2: case 3: case 4: case 5:
        head.definite = false;
        head.argument = 0;
        break;
      case 7:
        head.major = CborHead::Major::Break;
        return head;
      default:
        return std::unexpected(CborReadError::syntax(head.offset));
    }
  }
  switch (major) {
    case 0: head.major = CborHead::Major::Unsigned; break;
    case 1: head.major = CborHead::Major::Negative; break;
    case 2: head.major = CborHead::Major::Bytes; break;
    case 3: head.major = CborHead::Major::Text; break;
    case 4: head.major = CborHead::Major::Array; break;
    case 5: head.major = CborHead::Major::Map; break;
    case 6: head.major = CborHead::Major::Tag; break;
    default:
      // In major 7, info 25..27 is a float of 2, 4 or 8 bytes (0xF9 starts a half); everything
      // else, including info 24 with its one-byte argument, is a simple value.
      if (info >= 25 && info <= 27) {
        head.major = CborHead::Major::Float;
        head.float_value = float_of_width(argument, std::size_t{1} << (info - 24));
        note_float(head.float_value);
      } else {
        head.major = CborHead::Major::Simple;
      }
      break;
  }
  return head;
}


std::expected<void, CborReadError> CborCursor::read_string(const CborHead& head, std::string& out) {
  const bool text = head.major == CborHead::Major::Text;
  const auto chunk = [&](std::uint64_t length, std::size_t at) -> std::expected<void, CborReadError> {
    auto body = take(length);
    if (!body) return std::unexpected(body.error());
    if (text && !valid_utf8(*body)) return std::unexpected(CborReadError::syntax(at));
    out.append(*body);
    return {};
  };
  // Each chunk of an indefinite text is checked as UTF-8 on its own, so a character split across
  // chunks is refused at that chunk's offset.
  if (head.definite) return chunk(head.argument, head.offset);
  // Chunks: definite strings of the same major type until the break.
  while (true) {
    auto part = pull();
    if (!part) return std::unexpected(part.error());
    if (part->major == CborHead::Major::Break) return {};
    if (part->major != head.major || !part->definite) return std::unexpected(CborReadError::syntax(part->offset));
    if (auto ok = chunk(part->argument, part->offset); !ok) return ok;
  }
}

std::expected<void, CborReadError> CborCursor::skip_value() {
  // Items still to skip in each open container (a map counts keys and values); an indefinite
  // container holds none and waits for its break.
  struct Open {
    std::uint64_t items;
    bool indefinite;
  };
  // An explicit stack rather than recursion; nesting depth is still counted through enter(), whose
  // failure is returned.
  std::vector<Open> open;
  while (true) {
    auto head = pull();
    if (!head) return std::unexpected(head.error());
    bool ended = true;  // whether a whole item ended with this head
    switch (head->major) {
      case CborHead::Major::Unsigned:
      case CborHead::Major::Negative:
      case CborHead::Major::Float:
        break;
      case CborHead::Major::Simple:
        if (head->argument < kCborFalse || head->argument > kCborUndefined) {
          return std::unexpected(CborReadError::semantic("invalid type: simple, expected known simple value"));
        }
        break;
      case CborHead::Major::Bytes:
      case CborHead::Major::Text:
        // Only definite byte strings are skipped by length alone; text and indefinite byte strings
        // go through read_string, so UTF-8 and chunk rules still apply.
        if (head->definite && head->major == CborHead::Major::Bytes) {
          if (auto body = take(head->argument); !body) return std::unexpected(body.error());
        } else {
          std::string ignored;
          if (auto ok = read_string(*head, ignored); !ok) return ok;
        }
        break;
      case CborHead::Major::Array:
      case CborHead::Major::Map:
      case CborHead::Major::Tag: {
        if (auto ok = enter(); !ok) return ok;
        std::uint64_t items = 1;
        if (head->major != CborHead::Major::Tag) {
          const std::uint64_t per = head->major == CborHead::Major::Map ? 2 : 1;
          // A map of n pairs counts 2n items; a count above UINT64_MAX / 2 saturates instead of
          // wrapping. A tag counts its one tagged item.
          items = head->argument > UINT64_MAX / 2 ? UINT64_MAX : head->argument * per;
        }
        if (!head->definite) {
          open.push_back({0, true});
          ended = false;
        } else if (items == 0) {
          leave();
        } else {
          open.push_back({items, false});
          ended = false;
        }
        break;
      }
      case CborHead::Major::Break:
        // A break may only close the innermost open container, and only if that container is
        // indefinite.
        if (open.empty() || !open.back().indefinite) {
          return std::unexpected(CborReadError::semantic("invalid type: break, expected non-break"));
        }
        open.pop_back();
        leave();
        break;
    }
    if (!ended) continue;
    // One item ended: count it against the definite containers it completes.
    while (!open.empty() && !open.back().indefinite) {
      if (--open.back().items != 0) break;
      open.pop_back();
      leave();
    }
    if (open.empty()) return {};
  }
}

}  // namespace veltrane::support
