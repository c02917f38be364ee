// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the slot record's content rule, and the trimming and quoting it is
// built on, with arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/check.h"
#include "fuzz/utf8.h"
#include "slots/slots.h"

namespace {

// Unicode's White_Space property, listed here rather than taken from the
// tool so that a wrong entry there shows up.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t value = 0;
  for (char d : digits) {
    value <<= 4;
    if (d >= '0' && d <= '9') value |= d - '0';
    else if (d >= 'a' && d <= 'f') value |= d - 'a' + 10;
    else return std::nullopt;
  }
  return value;
}

// Reads a quoted text back into its bytes; none when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i++];
    if (c == '"') return std::nullopt;  // a bare quote would end the text
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == q.size()) return std::nullopt;
    const char e = q[i++];
    size_t digits = 0;
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() - i < digits) return std::nullopt;
    const auto value = hexValue(q.substr(i, digits));
    i += digits;
    if (!value) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*value);
      continue;
    }
    // \u and \U stand for characters only; a byte is always \xHH.
    if (*value < 0x80 || *value > 0x10FFFF ||
        (*value >= 0xD800 && *value <= 0xDFFF))
      return std::nullopt;
    fuzz::append(out, *value);
  }
  return out;
}

void checkQuote(std::string_view text) {
  const std::string q = quote(text);
  CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  CHECK(fuzz::isValid(q));
  for (unsigned char b : q) CHECK(b >= 0x20 && b != 0x7f);
  // Nothing is lost: the quoted form reads back as the original bytes.
  CHECK(unquote(q) == std::string(text));
}

bool startsWithWhiteSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto c = fuzz::decodeAt(s, 0);
  return c && isWhiteSpace(c->code);
}

bool endsWithWhiteSpace(std::string_view s) {
  const auto c = fuzz::decodeBefore(s, s.size());
  return c && isWhiteSpace(c->code);
}

bool allWhiteSpace(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const auto c = fuzz::decodeAt(s, pos);
    if (!c || !isWhiteSpace(c->code)) return false;
    pos += c->length;
  }
  return true;
}

void checkTrim(std::string_view content, std::string_view trimmed) {
  // A view into the input: compare addresses as integers, since pointers
  // into different objects may not be ordered.
  const auto at = [](std::string_view s) {
    return reinterpret_cast<uintptr_t>(s.data());
  };
  CHECK(trimmed.size() <= content.size());
  if (!trimmed.empty()) {
    CHECK(at(trimmed) >= at(content));
    CHECK(at(trimmed) + trimmed.size() <= at(content) + content.size());
  }
  const size_t front = trimmed.empty() ? content.size() : at(trimmed) - at(content);
  const std::string_view trimmedTwice = trimSpace(trimmed);
  CHECK(trimmedTwice == trimmed);
  CHECK(trimmedTwice.data() == trimmed.data() || trimmed.empty());
  // Only white space goes, and none is left at either end.
  CHECK(allWhiteSpace(content.substr(0, front)));
  CHECK(allWhiteSpace(content.substr(front + trimmed.size())));
  CHECK(!startsWithWhiteSpace(trimmed));
  CHECK(!endsWithWhiteSpace(trimmed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = trimSpace(content);
  checkTrim(content, trimmed);

  const Result<Slot> slot = parseSlotRecord(content);
  if (trimmed == "a" || trimmed == "b") {
    CHECK(slot.ok() && slot.value().letter() == trimmed);
  } else {
    CHECK(!slot.ok());
    CHECK(slot.error().message ==
          "invalid slot file content: " + quote(trimmed));
  }

  checkQuote(content);
  checkQuote(trimmed);
  return 0;
}
