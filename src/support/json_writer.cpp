#include "support/json_writer.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "support/check.h"
#include "support/large_pages.h"
#include "support/number_text.h"

namespace veltrane::support {

void GrowingText::grow(std::size_t n) {
  const std::size_t size = std::max({buffer_.size() * 2, used_ + n, std::size_t{128}});
  std::string larger;
  // The large-page hint comes before the written bytes move in, so they land on large pages too.
  // The rest is left as it comes: every byte of it is written before it is counted.
  larger.resize_and_overwrite(size, [&](char* data, std::size_t length) {
    prefer_large_pages(data, length);
    std::memcpy(data, buffer_.data(), used_);
    return length;
  });
  buffer_ = std::move(larger);
}

std::string GrowingText::take() {
  buffer_.resize(used_);
  used_ = 0;
  return std::move(buffer_);
}

// A line break and 62 spaces: the indentation of depth 31.
const char JsonWriter::kIndentation[64] = "\n                                                              ";

void JsonWriter::deep_newline_and_indent(std::size_t depth) {
  const std::size_t n = 1 + 2 * depth;
  char* at = out_.room(n);
  at[0] = '\n';
  std::memset(at + 1, ' ', n - 1);
  out_.commit(n);
}

void JsonWriter::key(std::string_view name) {
  before_key();
  append_json_string(out_, name);
  out_.push(':');
  after_key();
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  if (value < 10) {
    out_.push(static_cast<char>('0' + value));
    return;
  }
  char* at = out_.room(20);
  const auto [end, ec] = std::to_chars(at, at + 20, value);
  VELTRANE_CHECK(ec == std::errc{}, "integer does not fit");
  out_.commit(static_cast<std::size_t>(end - at));
}

void JsonWriter::number(double value) {
  before_value();
  char* at = out_.room(kJsonNumberMaxLength);
  out_.commit(write_json_number(at, value));
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

namespace {

// The escaped form of one byte that needs escaping.
std::string_view escape_of(unsigned char c, char (&scratch)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      scratch[0] = '\\';
      scratch[1] = 'u';
      scratch[2] = '0';
      scratch[3] = '0';
      scratch[4] = kHex[c >> 4];
      scratch[5] = kHex[c & 0xF];
      return {scratch, 6};
  }
}

template <class Out>
void append_escaped(Out& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    // Copy the run of plain bytes before this one in one append.
    out.append(text.substr(plain_start, i - plain_start));
    plain_start = i + 1;
    char scratch[6];
    out.append(escape_of(c, scratch));
  }
  out.append(text.substr(plain_start));
  out.push_back('"');
}

// GrowingText under the names std::string uses.
struct GrowingTextAppender {
  GrowingText& text;
  void push_back(char c) { text.push(c); }
  void append(std::string_view s) { text.append(s); }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void append_json_string(GrowingText& out, std::string_view text) {
  GrowingTextAppender appender{out};
  append_escaped(appender, text);
}

}  // namespace veltrane::support
