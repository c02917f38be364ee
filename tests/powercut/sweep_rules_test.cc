// SPDX-License-Identifier: GPL-2.0-or-later
// The parts of the power-cut sweep that decide what it checks: which crash
// states a recorded log yields, and where a reported success lies among the
// flushes. A mistake here would make the sweep pass without looking. Which
// boot directories count as bootable is the action model's, tested in
// tests/support/action_model_test.cc.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "powercut/crash_states.h"

namespace powercut {
namespace {

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Two writes, a flush, three writes, a flush, one write: the shape of a
// copy followed by a journal commit.
const std::string kDump =
    "W 0 512\nW 4096 4096\nF\nW 8192 512\nW 0 512\nW 512 1024\nF\nW 65536 512\nX\n";

std::set<std::vector<size_t>> writeSets(const std::vector<CrashState>& states) {
  std::set<std::vector<size_t>> sets;
  for (const CrashState& s : states) sets.insert(s.writes);
  return sets;
}

TEST(CrashStates, FlushPointsHoldEveryWriteBeforeTheirFlush) {
  RecordedLog log = parseLog(kDump);
  ASSERT_EQ(log.entries.size(), 9u);
  EXPECT_EQ(log.flushes, (std::vector<size_t>{2, 6}));
  std::vector<CrashState> states = crashStates(log, Plan{}, 1);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0].writes, (std::vector<size_t>{}));
  EXPECT_EQ(states[1].writes, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(states[2].writes, (std::vector<size_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(states[3].writes, (std::vector<size_t>{0, 1, 3, 4, 5, 7}));
  EXPECT_TRUE(states[3].end);
  EXPECT_EQ(states[2].flushes, 2u);
}

TEST(CrashStates, EverySubsetOfAShortIntervalOnTopOfItsFlush) {
  Plan plan;
  plan.everyPrefix = true;
  plan.everySubsetUpTo = 3;
  std::set<std::vector<size_t>> sets = writeSets(crashStates(parseLog(kDump), plan, 1));
  // The interval after flush 1 has writes 3, 4, 5: each of its 6 proper,
  // non-empty subsets over writes 0 and 1; the first interval adds {0} and
  // {1}, the last (one write) nothing.
  for (const std::vector<size_t>& extra :
       std::vector<std::vector<size_t>>{{3}, {4}, {5}, {3, 4}, {3, 5}, {4, 5}}) {
    std::vector<size_t> want = {0, 1};
    want.insert(want.end(), extra.begin(), extra.end());
    EXPECT_TRUE(sets.contains(want)) << ranges(want);
  }
  EXPECT_TRUE(sets.contains({0}));
  EXPECT_TRUE(sets.contains({1}));
  EXPECT_EQ(sets.size(), 4u + 2u + 6u);
}

TEST(CrashStates, SampledSubsetsAreReproducibleAndNeverRepeatAFlushPoint) {
  std::string dump;
  for (int i = 0; i < 12; ++i) dump += "W " + std::to_string(i * 512) + " 512\n";
  dump += "F\n";
  RecordedLog log = parseLog(dump);
  Plan plan;
  plan.subsetsPerSegment = 20;
  std::vector<CrashState> first = crashStates(log, plan, 42);
  std::vector<CrashState> again = crashStates(log, plan, 42);
  std::vector<CrashState> other = crashStates(log, plan, 43);
  ASSERT_EQ(first.size(), 2u + 20u + 1u);
  EXPECT_EQ(writeSets(first), writeSets(again));
  EXPECT_NE(writeSets(first), writeSets(other));
  for (const CrashState& s : first) {
    if (s.label.find("in flight") == std::string::npos) continue;
    EXPECT_GT(s.writes.size(), 0u);
    EXPECT_LT(s.writes.size(), 12u);
  }
}

TEST(CrashStates, RangesNameEachWriteOnce) {
  EXPECT_EQ(ranges({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
  EXPECT_EQ(ranges({}), "");
}

TEST(Promises, ALineCountsAtTheWriteThatEndsIt) {
  // The revert line arrives in two writes; a line merely ending in the
  // promised text is not the promise.
  const std::string dump = "O " + hex("   Reverting slot b...") + "\nW 0 512\nF\n" +
                           "O " + hex(" ✓\n") + "\nW 512 512\nF\nF\n" +
                           "O " + hex("x ✓ Init updated — active slot: b\n") + "\n";
  RecordedLog log = parseLog(dump);
  long revert = findLine(log, "   Reverting slot b... ✓", 0);
  EXPECT_EQ(revert, 3);
  EXPECT_EQ(flushesBefore(log, revert), 1u);
  EXPECT_EQ(flushesBefore(log, 0), 0u);
  EXPECT_EQ(findLine(log, "✓ Init updated — active slot: b", 0), -1);
  EXPECT_EQ(flushesBefore(log, 7), 3u);
}

}  // namespace
}  // namespace powercut
