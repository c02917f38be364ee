// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots/slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Failure messages show a slot by its letter.
void PrintTo(const Slot& slot, std::ostream* os) { *os << slot.letter(); }

namespace {

// A slot comes only from the named constants and the parsers: no text, no
// character and no number turns into one by itself.
static_assert(!std::is_constructible_v<Slot, char>);
// An int converts to char by itself, so a public char constructor would let both in. The trait
// judges access from outside the class, where the private constructor counts as absent.
static_assert(!std::is_constructible_v<Slot, int>);
static_assert(!std::is_constructible_v<Slot, std::string>);
static_assert(!std::is_constructible_v<Slot, const char*>);
static_assert(!std::is_default_constructible_v<Slot>);

// Maps a parse result to text so that the case tables can state plain letters. A failed parse
// stays nullopt and never turns into an empty string, which keeps "no slot" distinct from a slot
// with an empty letter.
std::optional<std::string> letterOf(std::optional<Slot> slot) {
  if (!slot) return std::nullopt;
  return slot->letter();
}

TEST(SlotTest, OnlyTheTwoLettersParse) {
  struct Case {
    std::string text;
    std::optional<std::string> letter;
  };
  // The last row gives its length explicitly: built from the bare literal, the string would end at
  // the NUL, become "a" and parse. With length 2 the NUL is part of the text, and the parser must
  // refuse it.
  const std::vector<Case> cases = {
      {"a", "a"},         {"b", "b"},           {"", std::nullopt},
      {"x", std::nullopt}, {"A", std::nullopt},  {"B", std::nullopt},
      {"ab", std::nullopt}, {" a", std::nullopt}, {"a\n", std::nullopt},
      {std::string("a\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(letterOf(Slot::fromLetter(c.text)), c.letter)
        << "text \"" << c.text << "\"";
  }
  EXPECT_EQ(Slot::a.letter(), "a");
  EXPECT_EQ(Slot::b.letter(), "b");
  EXPECT_NE(Slot::a, Slot::b);
}

TEST(OppositeSlotTest, EachSlotGivesTheOther) {
  EXPECT_EQ(oppositeSlot(Slot::a), Slot::b);
  EXPECT_EQ(oppositeSlot(Slot::b), Slot::a);
}

TEST(SlotPathTest, AppendsTheLetterToTheBootDirectoryPrefix) {
  EXPECT_EQ(slotPath(Slot::a), "/usr/orvanta/boot/init-a");
  EXPECT_EQ(slotPath(Slot::b), "/usr/orvanta/boot/init-b");
}

TEST(SlotLinkTextTest, RelativeNameThatReadsBackAsTheSameSlot) {
  for (Slot slot : {Slot::a, Slot::b}) {
    EXPECT_EQ(slotLinkText(slot), "init-" + slot.letter());
    EXPECT_EQ(slotFromLinkTarget(slotLinkText(slot)), slot);
  }
}

TEST(SlotFromLinkTargetTest, LastElementMustBeExactlyASlotName) {
  struct Case {
    std::string text;
    std::optional<std::string> slot;
  };
  // Only the text after the last slash counts, once trailing slashes are dropped: "init-b//" gives
  // b, "init-a/x" ends in x and gives none, and "/elsewhere/init-b" gives b although it lies
  // outside the boot directory. Nothing is trimmed, so the leading space in " init-a" makes it no
  // slot name.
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
    EXPECT_EQ(letterOf(slotFromLinkTarget(c.text)), c.slot)
        << "link text \"" << c.text << "\"";
  }
}

}  // namespace
