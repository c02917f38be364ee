// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// Trims, splits and quotes text that may hold invalid UTF-8. Trimming and quoting rest on
// decodeAt, whose length of 0 marks a bad byte: trimSpace stops there, while quote escapes that
// one byte and goes on. The splitters compare single bytes, which works because space and tab
// never occur inside a multi-byte character. Trimmed and split results are views, so the caller's
// text must outlive them.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Regenerate with tools/gen_printable_ranges.py when moving to a newer
// Unicode version.
constexpr CodeRange kPrintable[] = {
#include "base/printable_ranges.inc"
};

// Ranges may touch but not overlap: 10-20 then 21-30 passes, 10-20 then 20-30 fails.
constexpr bool sortedAndDisjoint() {
  for (size_t i = 0; i < std::size(kPrintable); ++i) {
    if (kPrintable[i].first > kPrintable[i].last) return false;
    if (i > 0 && kPrintable[i - 1].last >= kPrintable[i].first) return false;
  }
  return true;
}
static_assert(sortedAndDisjoint(), "the binary search needs sorted ranges");

// With ranges 10-20 and 30-40, the value 25 finds 30-40 but lies below its start, so it is not
// printable; 35 is.
bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  // First range whose end is not below c; c is printable if it starts there.
  const CodeRange* it = std::lower_bound(
      std::begin(kPrintable), std::end(kPrintable), c,
      [](const CodeRange& range, char32_t v) { return range.last < v; });
  return it != std::end(kPrintable) && it->first <= c;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct Decoded {
  // Also 0 for a valid NUL character, so callers must test the length, not the code.
  char32_t code;
  size_t length;  // 0 when the bytes at that position are not valid UTF-8
};

// Strict UTF-8: the allowed second-byte window of each lead byte is what
// shuts out overlong forms, surrogates and code points above U+10FFFF.
Decoded decodeAt(std::string_view text, size_t pos) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the range
  // comparisons. The caller must pass a position inside the text, as the lead byte is read
  // unchecked.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length;
  char32_t code;
  uint8_t low = 0x80, high = 0xBF;  // window for the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would otherwise decode to the surrogate 0xD800.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  // Checked before the loop, so that continuation bytes are not read past the end.
  if (text.size() - pos < length) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    const uint8_t b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {0, 0};
    // Each step adds six bits: E2 9C 93 goes from 0x2 to 0x9C to 0x2713.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, length};
}

// The character that ends exactly at `end`. Only one start position can
// give a valid sequence that long, as continuation bytes never lead one.
Decoded decodeBefore(std::string_view text, size_t end) {
  // Bounding the length by the end offset keeps the subtraction from wrapping; at offset 0 the
  // loop doesn't run.
  for (size_t length = 1; length <= 4 && length <= end; ++length) {
    const Decoded d = decodeAt(text, end - length);
    if (d.length == length) return d;
  }
  return {0, 0};
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first with leading zeros: 0xa in 4 digits gives "000a". Higher digits
// that don't fit are dropped, so the caller picks the width.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

const char* cEscape(char32_t c) {
  switch (c) {
    case U'"': return "\\\"";
    case U'\\': return "\\\\";
    case U'\a': return "\\a";
    case U'\b': return "\\b";
    case U'\f': return "\\f";
    case U'\n': return "\\n";
    case U'\r': return "\\r";
    case U'\t': return "\\t";
    case U'\v': return "\\v";
    default: return nullptr;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decodeAt(text, begin);
    if (d.length == 0 || !isWhiteSpace(d.code)) break;
    begin += d.length;
  }
  size_t end = text.size();
  // The end can't pass the beginning: the first loop stopped on a character boundary, and no valid
  // character straddles one.
  while (end > begin) {
    const Decoded d = decodeBefore(text, end);
    if (d.length == 0 || !isWhiteSpace(d.code)) break;
    end -= d.length;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t space = text.find(' ', start);
    // On the last field the count is huge and substr cuts it to what remains. For "a " the start
    // is then 2, the text's size, which gives the final empty field.
    out.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Trailing blanks leave nothing after them, so no empty word is added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (d.length == 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(text[pos]), 2);
      ++pos;
      continue;
    }
    // Must come before the printable test, as the quote and backslash are themselves printable.
    if (const char* escape = cEscape(d.code)) {
      out += escape;
    } else if (isPrintable(d.code)) {
      out.append(text, pos, d.length);
    } else if (d.code < 0x80) {
      out += "\\x";
      appendHex(out, d.code, 2);
    } else if (d.code <= 0xFFFF) {
      out += "\\u";
      appendHex(out, d.code, 4);
    } else {
      out += "\\U";
      appendHex(out, d.code, 8);
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

std::string printableLine(std::string_view text, size_t maxBytes) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    const bool keep = d.length != 0 && isPrintable(d.code);
    const size_t length = d.length == 0 ? 1 : d.length;
    const size_t adds = keep ? length : 1;
    if (out.size() + adds > maxBytes) break;
    if (keep)
      out.append(text, pos, length);
    else
      out += '?';
    pos += length;
  }
  return out;
}
