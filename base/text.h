// SPDX-License-Identifier: GPL-2.0-or-later
// Text rules the slot record, the option parser and the guard's files
// share: white-space trimming, splitting into words, and double-quoted
// escaping of arbitrary bytes for messages.
// Both decode strict UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). Printable means general category L, M, N, P or S, or
// the ASCII space; that table is generated into base/printable_ranges.inc
// by tools/gen_printable_ranges.py.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Removes characters with the Unicode White_Space property from both ends of
// UTF-8 text. An invalid UTF-8 byte is not white space and stops the trim.
std::string_view trimSpace(std::string_view text);

// TEXT cut at every single space, for formats that put exactly one space
// between fields: "a  b" gives "a", "", "b", and "" gives one empty word, so
// that a doubled, leading or trailing space shows as an empty field.
std::vector<std::string_view> splitAtSpaces(std::string_view text);
// The words of TEXT between runs of spaces and tabs, for text people write;
// none for blank text.
std::vector<std::string_view> splitWords(std::string_view text);

// Double-quoted, escaped form of arbitrary bytes: \" and \\, the C escapes
// \a \b \f \n \r \t \v, \xHH for other control characters and for each byte
// that is not valid UTF-8, \uHHHH or \UHHHHHHHH for non-printable characters,
// and printable characters (ASCII or not) as they are.
std::string quote(std::string_view text);

// TEXT as one line that is safe to show and to store in a line of a file:
// each character that is not printable (control characters, line ends and
// tabs included) and each byte that is not valid UTF-8 becomes "?", and the
// result is cut to at most MAX_BYTES, never inside a character.
std::string printableLine(std::string_view text, size_t maxBytes);
