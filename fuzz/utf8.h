// SPDX-License-Identifier: GPL-2.0-or-later
// A plain UTF-8 decoder for the fuzz targets, written apart from the tool's
// own so that the two can disagree: decode by the lead byte's length, then
// reject overlong forms, surrogates and code points above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

struct Char {
  char32_t code;
  size_t length;
};

inline std::optional<Char> decodeAt(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const uint8_t lead = byte(0);
  size_t length;
  char32_t code;
  if (lead < 0x80) return Char{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < shortest[length] || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return std::nullopt;
  return Char{code, length};
}

// The character that ends exactly at END, if the bytes there form one.
inline std::optional<Char> decodeBefore(std::string_view s, size_t end) {
  for (size_t length = 1; length <= 4 && length <= end; ++length)
    if (auto c = decodeAt(s, end - length); c && c->length == length) return c;
  return std::nullopt;
}

inline bool isValid(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const auto c = decodeAt(s, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

inline void append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace fuzz
