// SPDX-License-Identifier: GPL-2.0-or-later
// The count of boots since no build was left: read back exactly, and
// nothing but its exact format.
#include "guard/spent_boots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the record of spent boots in both directions: one value is formatted, compared with its
// literal text and parsed back, then a table of damaged texts must each fail with its own message.
// The literal text pins the format on disk, which a round trip alone would not.
TEST(SpentBoots, WhatIsWrittenIsReadBackAndNothingElse) {
  // One slot filled and one empty covers both forms of a slot line; the nanoseconds 1 and 2 show
  // the padding to nine digits.
  const SpentBoots spent{{BuildId{11, 100, {1000, 1}, {1000, 2}}, std::nullopt}, 7};
  const std::string text = formatSpentBoots(spent);
  EXPECT_EQ(text, "slotflip-guard spent 1\nslot a 11 100 1000.000000001 1000.000000002\n"
                  "slot b none\nboots 7\n");
  auto back = parseSpentBoots(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), spent);

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "not a record of spent boots"},
      {text.substr(0, text.size() - 1), "the last line has no line end"},
      {"slotflip-guard spent 2\nslot a none\nslot b none\nboots 1\n", "not a record of spent boots"},
      {"slotflip-guard spent 1\nslot b none\nslot a none\nboots 1\n", "line 2: not slot a"},
      {"slotflip-guard spent 1\nslot a 11 100\nslot b none\nboots 1\n", "line 2: malformed build"},
      {"slotflip-guard spent 1\nslot a none\nslot b none\nboots 01\n", "line 4: malformed count"},
      {"slotflip-guard spent 1\nslot a none\nslot b none\nboots 1\nboots 2\n",
       "not a record of spent boots"},
  };
  for (const auto& [content, error] : rows) {
    auto r = parseSpentBoots(content);
    // Stops the test if a row parses, as there would be no error to read below.
    ASSERT_FALSE(r.ok()) << content;
    EXPECT_EQ(r.error().message, error) << content;
  }
}

}  // namespace
