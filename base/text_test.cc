// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace {

struct Case {
  const char* name;
  std::string_view input;
  std::string_view want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Hex escapes in C++ literals swallow following hex digits, hence the
// split literals ("\xe2\x9c" "A") below.

class TrimSpaceTest : public testing::TestWithParam<Case> {};

TEST_P(TrimSpaceTest, Trims) {
  const Case& c = GetParam();
  const std::string_view got = trimSpace(c.input);
  EXPECT_EQ(got, c.want);
  // The result is a view into the input, never a copy.
  if (!got.empty()) {
    EXPECT_GE(got.data(), c.input.data());
    EXPECT_LE(got.data() + got.size(), c.input.data() + c.input.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, TrimSpaceTest,
    testing::Values(
        Case{"Empty", ""sv, ""sv},
        Case{"NothingToTrim", "b"sv, "b"sv},
        Case{"BothEndsInnerKept", "  a \t b \n"sv, "a \t b"sv},
        Case{"AsciiControls", "\t\n\v\f\r x \r\n\v\f\t"sv, "x"sv},
        Case{"OnlyWhiteSpace", " \t\u3000\u2028\u00a0\n"sv, ""sv},
        Case{"NelBothEnds", "\u0085a\u0085"sv, "a"sv},
        Case{"NoBreakSpaceBothEnds", "\u00a0a\u00a0"sv, "a"sv},
        Case{"OghamBothEnds", "\u1680a\u1680"sv, "a"sv},
        Case{"EnQuadBothEnds", "\u2000a\u2000"sv, "a"sv},
        Case{"HairSpaceBothEnds", "\u200aa\u200a"sv, "a"sv},
        Case{"LineSeparatorBothEnds", "\u2028a\u2028"sv, "a"sv},
        Case{"ParagraphSeparatorBothEnds", "\u2029a\u2029"sv, "a"sv},
        Case{"NarrowNoBreakBothEnds", "\u202fa\u202f"sv, "a"sv},
        Case{"MathSpaceBothEnds", "\u205fa\u205f"sv, "a"sv},
        Case{"IdeographicSpaceBothEnds", "\u3000a\u3000"sv, "a"sv},
        Case{"MixedRunsAtEnd", "a\u2009 \u3000\u0085\t"sv, "a"sv},
        // Look-alikes without the White_Space property.
        Case{"ZeroWidthSpaceKept", "\u200b a \u200b"sv, "\u200b a \u200b"sv},
        Case{"MongolianSeparatorKept", "\u180ea\u180e"sv, "\u180ea\u180e"sv},
        Case{"ByteOrderMarkKept", "\ufeff a"sv, "\ufeff a"sv},
        Case{"NonBreakBeforeMultiByteLetter", "\u00a0\u00e9\u00a0"sv,
             "\u00e9"sv},
        // Bytes that are not valid UTF-8 are never white space.
        Case{"InvalidByteStopsAtStart", " \xff a "sv, "\xff a"sv},
        Case{"InvalidByteStopsAtEnd", " a\xff \u3000"sv, "a\xff"sv},
        Case{"Latin1NelByteKept", " \x85 "sv, "\x85"sv},
        Case{"Latin1NoBreakByteKept", "\xa0" "a\xa0"sv, "\xa0" "a\xa0"sv},
        Case{"TruncatedEnQuadAtEnd", "a\xe2\x80"sv, "a\xe2\x80"sv},
        Case{"ViewEndsInsideSpace", "a\u3000"sv.substr(0, 3), "a\xe3\x80"sv},
        Case{"TruncatedEnQuadAtStart", "\xe2\x80" "a"sv, "\xe2\x80" "a"sv},
        Case{"OverlongSpaceKept", "\xc0\xa0" "a\xc0\xa0"sv,
             "\xc0\xa0" "a\xc0\xa0"sv},
        // U+3000 followed by a stray continuation byte: the end holds no
        // complete character, so nothing goes from there.
        Case{"StrayContinuationAfterSpace", "\u3000\x80"sv, "\x80"sv},
        Case{"SpaceThenStrayThenSpace", " \u3000\x80\u3000 "sv, "\x80"sv}),
    caseName);

class QuoteTest : public testing::TestWithParam<Case> {};

TEST_P(QuoteTest, Quotes) {
  const Case& c = GetParam();
  EXPECT_EQ(quote(c.input), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Text, QuoteTest,
    testing::Values(
        Case{"Empty", ""sv, R"("")"sv},
        Case{"PlainAscii", "slot b ~!{}"sv, R"("slot b ~!{}")"sv},
        Case{"QuotesAndBackslash", R"(say "a\b")"sv, R"("say \"a\\b\"")"sv},
        Case{"CEscapes", "\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
        Case{"Nul", "a\0b"sv, R"("a\x00b")"sv},
        Case{"OtherControls", "\x01\x1b\x1f"sv, R"("\x01\x1b\x1f")"sv},
        Case{"Delete", "\x7f"sv, R"("\x7f")"sv},
        Case{"PrintableNonAscii", "\u00e9 \u2713 \u4e2d"sv,
             "\"\u00e9 \u2713 \u4e2d\""sv},
        Case{"ReplacementCharIsSymbol", "\ufffd"sv, "\"\ufffd\""sv},
        Case{"AstralPrintable", "\U0001f600"sv, "\"\U0001f600\""sv},
        Case{"C1Control", "\u0085"sv, R"("\u0085")"sv},
        Case{"NoBreakSpace", "a\u00a0b"sv, R"("a\u00a0b")"sv},
        Case{"ZeroWidthSpace", "\u200b"sv, R"("\u200b")"sv},
        Case{"LineSeparator", "\u2028"sv, R"("\u2028")"sv},
        Case{"ByteOrderMark", "\ufeff"sv, R"("\ufeff")"sv},
        Case{"PrivateUse", "\ue000"sv, R"("\ue000")"sv},
        Case{"LargestFourDigit", "\uffff"sv, R"("\uffff")"sv},
        Case{"AstralFormat", "\U000e0001"sv, R"("\U000e0001")"sv},
        Case{"AstralPrivateUse", "\U0010fffd"sv, R"("\U0010fffd")"sv},
        Case{"LargestCodePoint", "\U0010ffff"sv, R"("\U0010ffff")"sv},
        // Neighbours of gaps in the table, including both ends of a block
        // listed as a First/Last pair in the character database.
        Case{"LastBeforeGreekGap", "\u0377"sv, "\"\u0377\""sv},
        Case{"UnassignedInGreekGap", "\u0378"sv, R"("\u0378")"sv},
        Case{"FirstHangulSyllable", "\uac00"sv, "\"\uac00\""sv},
        Case{"LastHangulSyllable", "\ud7a3"sv, "\"\ud7a3\""sv},
        Case{"AfterHangulSyllables", "\ud7a4"sv, R"("\ud7a4")"sv},
        Case{"AstralUnassigned", "\U0002fffd"sv, R"("\U0002fffd")"sv},
        // Invalid UTF-8: one \x per bad byte, then carry on from the next.
        Case{"InvalidByte", "\xff"sv, R"("\xff")"sv},
        Case{"LoneContinuation", "a\x80" "b"sv, R"("a\x80b")"sv},
        Case{"TruncatedAtEnd", "\xe2\x9c"sv, R"("\xe2\x9c")"sv},
        Case{"ViewEndsInsideCharacter", "\u2713"sv.substr(0, 2),
             R"("\xe2\x9c")"sv},
        Case{"TruncatedBeforeAscii", "\xf0\x9f\x98" "A"sv,
             R"("\xf0\x9f\x98A")"sv},
        Case{"TruncatedBeforeValid", "\xe2\u2713"sv, "\"\\xe2\u2713\""sv},
        Case{"OverlongTwoByte", "\xc0\xaf"sv, R"("\xc0\xaf")"sv},
        Case{"OverlongThreeByte", "\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"sv},
        Case{"OverlongFourByte", "\xf0\x80\x80\xaf"sv,
             R"("\xf0\x80\x80\xaf")"sv},
        Case{"Surrogate", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
        Case{"AboveLargestCodePoint", "\xf4\x90\x80\x80"sv,
             R"("\xf4\x90\x80\x80")"sv},
        Case{"LeadByteTooHigh", "\xf5\x80\x80\x80"sv,
             R"("\xf5\x80\x80\x80")"sv}),
    caseName);

// The two ways to split: exact single spaces for the guard's own formats,
// where a doubled space must leave an empty field that fails the line, and
// runs of blanks for what people write.
TEST(SplitTest, SingleSpacesKeepEmptyFieldsWordsDoNot) {
  struct Row {
    std::string_view text;
    std::vector<std::string_view> atSpaces, words;
  };
  const std::vector<Row> rows = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a b", {"a", "b"}, {"a", "b"}},
      {"a  b", {"a", "", "b"}, {"a", "b"}},
      {" a ", {"", "a", ""}, {"a"}},
      {"a\tb", {"a\tb"}, {"a", "b"}},
      {" \t ", {"", "\t", ""}, {}},
      {"/bin/systemctl  reboot\t-f", {"/bin/systemctl", "", "reboot\t-f"},
       {"/bin/systemctl", "reboot", "-f"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(splitAtSpaces(row.text), row.atSpaces) << row.text;
    EXPECT_EQ(splitWords(row.text), row.words) << row.text;
  }
}

// What a check printed, made fit for one line of a record: nothing that
// would end the line, move the cursor or break the encoding survives, and
// the cut never splits a character.
TEST(PrintableLineTest, ReplacesWhatIsNotPrintableAndCutsWholeCharacters) {
  struct Row {
    std::string_view text;
    size_t max;
    std::string_view line;
  };
  const std::vector<Row> rows = {
      {"modem answers", 100, "modem answers"},
      {"no\rcarrier\n", 100, "no?carrier?"},
      {"\x1b[31mred\tx", 100, "?[31mred?x"},
      {"bad \xff byte", 100, "bad ? byte"},
      {"C1 \xc2\x85 here", 100, "C1 ? here"},
      {"gr\xc3\xbc\xc3\x9f", 100, "gr\xc3\xbc\xc3\x9f"},
      {"gr\xc3\xbc\xc3\x9f", 4, "gr\xc3\xbc"},
      {"gr\xc3\xbc\xc3\x9f", 3, "gr"},
      {"abcdef", 3, "abc"},
      {"", 3, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(printableLine(row.text, row.max), row.line) << row.text;
}

}  // namespace
