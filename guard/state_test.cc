// SPDX-License-Identifier: GPL-2.0-or-later
// The state file's format: what is written reads back the same, and any
// other content is refused as a whole rather than half believed.
#include "guard/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/boot_record.h"
#include "guard/build_id.h"

namespace {

using namespace std::string_literals;

// Checks the text forms of GuardState and BootRecord from both sides: known values must give an
// exact text, and that text must parse back to an equal value. full() builds the common state from
// builds A and B and their digests, and the state tests use it as it is or add to it. The refusal
// tests then feed content that departs from the format and, for the state, compare the error
// message too.
const BuildId A{25, 136, {1797360097, 674272051}, {1797360097, 674272051}};
// The pair {-5, 7} prints as -5.000000007: the two numbers side by side, the second padded to nine
// digits, with the sign on the first alone.
const BuildId B{31, 40960, {-5, 7}, {1797360098, 0}};
// 63 zeros and a 9 make 64 digits, the length isDigest asks for, with leading zeros that have to
// survive.
const std::string shaA(64, 'a'), shaB = std::string(63, '0') + "9";

// Slot a has no trial and the fallback's first digest is empty, so the text must leave out a line
// and write a "-".
GuardState full() {
  GuardState s;
  s.confirmedIn(Slot::a) = ConfirmedBuild{A, shaA};
  s.confirmedIn(Slot::b) = ConfirmedBuild{B, shaB};
  s.trialIn(Slot::b) = Trial{B, 2};
  s.lastFallback = Fallback{true, 1797360097, Slot::b, "", Slot::a, shaA, 3};
  return s;
}

// The literal text pins the format itself; a round trip alone would still pass if writer and
// reader changed together.
TEST(GuardStateFile, WhatIsWrittenReadsBack) {
  const std::string text = formatState(full());
  EXPECT_EQ(text,
            "slotflip-guard state 1\n"
            "confirmed a 25 136 1797360097.674272051 1797360097.674272051 " + shaA + "\n"
            "confirmed b 31 40960 -5.000000007 1797360098.000000000 " + shaB + "\n"
            "trial b 31 40960 -5.000000007 1797360098.000000000 2\n"
            "fallback done 1797360097 b - a " + shaA + " 3\n");
  auto back = parseState(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), full());
  GuardState empty;
  EXPECT_EQ(parseState(formatState(empty)).value(), empty);
}

TEST(GuardStateFile, EachSlotKeepsItsOwnTrial) {
  GuardState both = full();
  // Slot a's trial is set after slot b's, yet it must come first in the text, since formatState
  // goes by slot.
  both.trialIn(Slot::a) = Trial{A, 5};
  const std::string text = formatState(both);
  EXPECT_EQ(text,
            "slotflip-guard state 1\n"
            "confirmed a 25 136 1797360097.674272051 1797360097.674272051 " + shaA + "\n"
            "confirmed b 31 40960 -5.000000007 1797360098.000000000 " + shaB + "\n"
            "trial a 25 136 1797360097.674272051 1797360097.674272051 5\n"
            "trial b 31 40960 -5.000000007 1797360098.000000000 2\n"
            "fallback done 1797360097 b - a " + shaA + " 3\n");
  auto back = parseState(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), both);
  EXPECT_EQ(back.value().bootsStarted(Slot::a, A), 5);
  EXPECT_EQ(back.value().bootsStarted(Slot::a, B), 0) << "a record about another build";
}

TEST(GuardStateFile, AnythingElseIsRefusedWhole) {
  const std::string good = formatState(full());
  // One whole valid line, reused below: dropping its last two characters, a digit and the line
  // feed, leaves a 63-digit digest.
  const std::string confirmedA =
      "confirmed a 25 136 1797360097.674272051 1797360097.674272051 " + shaA + "\n";
  struct Case {
    std::string what, content, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"another header", "slotflip-guard state 2\n", "line 1: not a slotflip-guard state"},
      {"no line end", good.substr(0, good.size() - 1), "the last line has no line end"},
      {"truncated digest", "slotflip-guard state 1\n" + confirmedA.substr(0, confirmedA.size() - 2) + "\n",
       "line 2: malformed confirmed build"},
      {"upper-case digest",
       "slotflip-guard state 1\nconfirmed a 25 136 1.000000000 1.000000000 " + std::string(64, 'A') + "\n",
       "line 2: malformed confirmed build"},
      {"short nanoseconds",
       "slotflip-guard state 1\nconfirmed a 25 136 1.5 1.000000000 " + shaA + "\n",
       "line 2: malformed confirmed build"},
      {"slot c", "slotflip-guard state 1\ntrial c 1 1 1.000000000 1.000000000 1\n",
       "line 2: malformed trial"},
      {"a slot twice", "slotflip-guard state 1\n" + confirmedA + confirmedA,
       "line 3: slot a out of order"},
      {"a trial twice",
       "slotflip-guard state 1\ntrial b 1 1 1.000000000 1.000000000 1\n"
       "trial b 1 1 1.000000000 1.000000000 2\n",
       "line 3: slot b out of order"},
      {"slot b's trial before a's",
       "slotflip-guard state 1\ntrial b 1 1 1.000000000 1.000000000 1\n"
       "trial a 1 1 1.000000000 1.000000000 2\n",
       "line 3: slot a out of order"},
      {"trial before confirmed",
       "slotflip-guard state 1\ntrial b 1 1 1.000000000 1.000000000 1\n" + confirmedA,
       "line 3: unexpected line"},
      {"doubled space", "slotflip-guard state 1\ntrial b 1  1 1.000000000 1.000000000 1\n",
       "line 2: unexpected line"},
      {"a fallback to itself", "slotflip-guard state 1\nfallback done 1 a - a - 3\n",
       "line 2: malformed fallback"},
      {"a blank line", "slotflip-guard state 1\n\n", "line 2: unexpected line"},
      {"a leading zero", "slotflip-guard state 1\ntrial b 1 1 1.000000000 1.000000000 01\n",
       "line 2: malformed trial"},
      {"a sign", "slotflip-guard state 1\ntrial b 1 1 1.000000000 1.000000000 +1\n",
       "line 2: malformed trial"},
      {"a NUL", "slotflip-guard state 1\ntrial b 1 1 1.000000000 1.000000000 1\0\n"s,
       "line 2: malformed trial"},
  };
  for (const Case& c : cases) {
    auto parsed = parseState(c.content);
    // Ends the test at the first content accepted, because error() below presumes a failed result.
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_EQ(parsed.error().message, c.error) << c.what;
  }
}

TEST(BootRecordText, ReadsBackAndRefusesTheRest) {
  const BootRecord trial{BootKind::trial, Slot::b, B};
  EXPECT_EQ(formatBootRecord(trial), "trial b 31 40960 -5.000000007 1797360098.000000000");
  EXPECT_EQ(parseBootRecord(formatBootRecord(trial)), trial);
  // This record carries neither slot nor build, so its text is a single word, and "other a" below
  // is refused.
  const BootRecord other{BootKind::other, std::nullopt, std::nullopt};
  EXPECT_EQ(parseBootRecord("other"), other);
  for (const char* bad : {"", "other a", "trial", "trial b 1 2 3.000000000", "booted a 1 2 3.0 4.0",
                          "trial x 31 40960 1.000000000 1.000000000"})
    EXPECT_FALSE(parseBootRecord(bad)) << bad;
}

// The old value is dropped rather than overwritten in place: the new one comes last, after TERM,
// and the other entries keep their order.
TEST(BootRecordText, ReplacesAnEarlierValueInTheEnvironment) {
  const BootRecord record{BootKind::confirmed, Slot::a, A};
  const std::vector<std::string> env = environmentWith(
      {"HOME=/", "SLOTFLIP_GUARD_BOOT=trial b 1 1 1.000000000 1.000000000", "TERM=linux"}, record);
  EXPECT_EQ(env, (std::vector<std::string>{
                     "HOME=/", "TERM=linux",
                     "SLOTFLIP_GUARD_BOOT=confirmed a 25 136 1797360097.674272051 "
                     "1797360097.674272051"}));
}

}  // namespace
