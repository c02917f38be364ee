// SPDX-License-Identifier: GPL-2.0-or-later
// The history's format, read back exactly and nothing else, and how events
// become entries: an attempt's ending set once, a rescue's restarts counted
// in one entry, the oldest entries dropped.
#include "guard/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the history without touching the disk, by passing text and event lists straight to the
// functions. The format tests write entries and parse them back, or feed in lines with a single
// flaw and compare the exact message. The event tests call applyHistory several times on one
// History, so each expectation rests on the calls before it. Times are fixed numbers on either
// side of the release, which keeps the results free of the real clock.
const int64_t kSet = 1900000000;  // a time after any release of the guard
const int64_t kUnset = 100;       // a clock that was never set

// An open trial, since "ended" is empty. Tests that need only an event take its details, and the
// boot given here is then ignored.
HistoryEntry trialEntry(int64_t boot, std::string slot, std::string attempt) {
  return {boot, kSet, true, "trial",
          {{"slot", slot}, {"build", std::string(64, 'e')}, {"attempt", attempt}, {"ended", ""}}};
}

TEST(GuardHistory, WhatIsWrittenIsReadBackExactly) {
  History h;
  h.entries.push_back(trialEntry(1, "b", "1"));
  // Quotes, a backslash and a double space are the characters most likely to be lost between
  // writing and reading; the empty value in the next entry is another such case.
  h.entries.push_back({2, kUnset, false, "fallback",
                       {{"from", "b"}, {"reason", "it's 'quoted' \\ and spaced  out"}}});
  h.entries.push_back({3, kSet, true, "moved", {{"path", ""}}});
  const std::string text = formatHistory(h);
  EXPECT_EQ(text.substr(0, text.find('\n')), "slotflip-guard history 1");
  EXPECT_EQ(formatHistoryEntry(h.entries[1]),
            "boot='2' time='100' clock='unset' event='fallback' from='b' "
            "reason='it'\\''s '\\''quoted'\\'' \\ and spaced  out'");
  auto back = parseHistory(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), h);
}

// Here the text read back differs from what went in: the line end and the escape character each
// become one question mark, while the printable "[2J" after the escape stays.
TEST(GuardHistory, ControlCharactersNeverReachALine) {
  HistoryEntry e{1, kSet, true, "trial", {{"ended", "check said\nboom\x1b[2J"}}};
  const std::string line = formatHistoryEntry(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  auto back = parseHistory("slotflip-guard history 1\n" + line + "\n");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().entries[0].get("ended"), "check said?boom?[2J");
}

TEST(GuardHistory, OnlyTheExactFormatIsRead) {
  const std::string head = "slotflip-guard history 1\n";
  const std::string good = "boot='1' time='5' clock='unset' event='trial' slot='a'\n";
  // "not an entry" means that the pairs or the first four names are wrong, "malformed entry" that
  // the names fit but a value does not. With two spaces, the second stands where a name should
  // begin, so the name is empty and the line is refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "empty"},
      {head + good.substr(0, good.size() - 1), "the last line has no line end"},
      {"slotflip-guard history 2\n" + good, "line 1: not a slotflip-guard history"},
      {head + "time='5' boot='1' clock='unset' event='trial'\n", "line 2: not an entry"},
      {head + "boot='1' time='5' clock='maybe' event='trial'\n", "line 2: malformed entry"},
      {head + "boot='01' time='5' clock='set' event='trial'\n", "line 2: malformed entry"},
      {head + "boot='1' time='5' clock='set' event=''\n", "line 2: malformed entry"},
      {head + "boot='1' time='5' clock='set' event='trial' slot='a\n", "line 2: not an entry"},
      {head + "boot='1' time='5' clock='set' event='trial'  slot='a'\n", "line 2: not an entry"},
      {head + "boot='1' time='5' clock='set' event='trial' slot='a' \n", "line 2: not an entry"},
      {head + "boot='1' time='5' clock='set' event='trial' Slot='a'\n", "line 2: not an entry"},
  };
  for (const auto& [content, error] : rows) {
    auto h = parseHistory(content);
    ASSERT_FALSE(h.ok()) << content;
    EXPECT_EQ(h.error().message, error) << content;
  }
  // A header with no entries is a valid, empty history.
  EXPECT_TRUE(parseHistory(head).ok());
  EXPECT_TRUE(parseHistory(head + good).ok());
}

TEST(GuardHistory, EventsBecomeEntries) {
  History h;
  applyHistory(h, {{"trial", trialEntry(0, "b", "1").details}}, 1, kSet);
  // Order within one call matters: the ending is applied before attempt 2 is added, as a boot
  // would first tell how the last one ended.
  applyHistory(h, {{"ended", {{"slot", "b"}, {"attempt", "1"}, {"ended", "a watchdog reset"}}},
                   {"trial", trialEntry(0, "b", "2").details}},
               2, kSet);
  // An ending already known stays; one for an attempt not there changes nothing.
  applyHistory(h, {{"ended", {{"slot", "b"}, {"attempt", "1"}, {"ended", "later"}}},
                   {"ended", {{"slot", "a"}, {"attempt", "2"}, {"ended", "nowhere"}}}},
               3, kSet);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].get("ended"), "a watchdog reset");
  EXPECT_EQ(h.entries[1].get("ended"), "");
  EXPECT_EQ(h.entries[1].boot, 2);

  // Restarts into the same rescue for the same reason count in one entry.
  const HistoryEvent rescue{"rescue", {{"program", "/sbin/rescue"}, {"reason", "spent"}}};
  // Boots 4, 5 and 6 start the same rescue, so one entry counts to 3. The next call has another
  // reason and therefore opens an entry of its own.
  for (int i = 0; i < 3; ++i) applyHistory(h, {rescue}, 4 + i, kSet + i);
  applyHistory(h, {{"rescue", {{"program", "/sbin/rescue"}, {"reason", "no build"}}}}, 7, kUnset);
  // Two trials and two rescues.
  ASSERT_EQ(h.entries.size(), 4u);
  EXPECT_EQ(h.entries[2].get("starts"), "3");
  EXPECT_EQ(h.entries[2].boot, 4) << "the entry of its first start";
  EXPECT_EQ(h.entries[2].time, kSet + 2) << "the time of its last";
  EXPECT_EQ(h.entries[3].get("starts"), "1");
  EXPECT_FALSE(h.entries[3].clockSet);
  EXPECT_EQ(h.lastBoot(), 7);

  // 4 entries and 100 more make 104, of which the oldest 40 are dropped. What stays is attempts 36
  // to 99, and 100 - 64 = 36 is the front one.
  for (int i = 0; i < 100; ++i) applyHistory(h, {{"trial", {{"attempt", std::to_string(i)}}}}, 8 + i, kSet);
  ASSERT_EQ(h.entries.size(), historyLimit);
  EXPECT_EQ(h.entries.back().get("attempt"), "99");
  EXPECT_EQ(h.entries.front().get("attempt"), std::to_string(100 - historyLimit));
}

// A candidate guard's trial is ended as an init's is, by its own details:
// the one never closes the other.
TEST(GuardHistory, ACandidatesTrialEndsApartFromTheInits) {
  History h;
  // Both trials are attempt 1, so only the other details can tell them apart.
  applyHistory(h, {{"trial", trialEntry(0, "b", "1").details},
                   {"candidate", {{"happened", "trial"}, {"build", "c1"}, {"attempt", "1"}, {"ended", ""}}}},
               1, kSet);
  // The trial entry has no "happened", which reads as empty and does not match.
  applyHistory(h, {{"ended", {{"happened", "trial"}, {"build", "c1"}, {"attempt", "1"}, {"ended", "promoted"}}}},
               1, kSet);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].get("ended"), "");
  EXPECT_EQ(h.entries[1].get("ended"), "promoted");
  // The candidate is the newer entry and is looked at first, but it has no "slot", so the search
  // goes on to the trial behind it.
  applyHistory(h, {{"ended", {{"slot", "b"}, {"attempt", "1"}, {"ended", "a panic"}}}}, 2, kSet);
  EXPECT_EQ(h.entries[0].get("ended"), "a panic");
  EXPECT_EQ(h.entries[1].get("ended"), "promoted");
}

TEST(GuardHistory, AClockBeforeTheReleaseWasNeverSet) {
  EXPECT_FALSE(clockIsSet(0));
  EXPECT_FALSE(clockIsSet(kUnset));
  EXPECT_TRUE(clockIsSet(kSet));
}

}  // namespace
