// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots/slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(OppositeSlotTest, OnlyAGivesB) {
  struct Case {
    std::string slot;
    std::string opposite;
  };
  for (const Case& c : std::vector<Case>{
           {"a", "b"}, {"b", "a"}, {"", "a"}, {"x", "a"}, {"A", "a"},
           {"ab", "a"}}) {
    EXPECT_EQ(oppositeSlot(c.slot), c.opposite) << "slot \"" << c.slot << "\"";
  }
}

TEST(SlotPathTest, AppendsTheLetterToTheBootDirectoryPrefix) {
  EXPECT_EQ(slotPath("a"), "/usr/orvanta/boot/init-a");
  EXPECT_EQ(slotPath("b"), "/usr/orvanta/boot/init-b");
  // No check of the letter: whatever comes is spliced in.
  EXPECT_EQ(slotPath("zz"), "/usr/orvanta/boot/init-zz");
}

TEST(SlotFromLinkTargetTest, LastElementMustBeExactlyASlotName) {
  struct Case {
    std::string text;
    std::optional<std::string> slot;
  };
  const std::vector<Case> cases = {
      {"init-a", "a"},
      {"init-b", "b"},
      {"./init-a", "a"},
      {"/usr/orvanta/boot/init-a", "a"},
      {"/elsewhere/init-b", "b"},
      {"x/init-b", "b"},
      {"init-b/", "b"},
      {"init-b//", "b"},
      {"init-A", std::nullopt},
      {"init-a.old", std::nullopt},
      {"init-a.bak", std::nullopt},
      {"init-c", std::nullopt},
      {"init-", std::nullopt},
      {"init-a/x", std::nullopt},
      {" init-a", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slotFromLinkTarget(c.text), c.slot) << "link text \"" << c.text
                                                  << "\"";
  }
}

}  // namespace
