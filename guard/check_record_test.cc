// SPDX-License-Identifier: GPL-2.0-or-later
// The check record's format, read strictly: what is written reads back
// the same, and anything else is refused whole; and the reason of a
// fallback as the record tells it.
#include "guard/check_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const BuildId A{25, 136, {1797360097, 674272051}, {1797360097, 674272051}};
// Times before 1970 and nanoseconds that need leading zeros: the text has the stored seconds, a
// point and nine digits. Seconds -5 with 7 ns is written -5.000000007, though as a number the time
// would be -4.999999993.
const BuildId B{31, 40960, {-5, 7}, {1797360098, 0}};
// Written out by hand instead of with formatBuildId, so that a change of the format shows up here.
const std::string idA = "25 136 1797360097.674272051 1797360097.674272051";
const std::string idB = "31 40960 -5.000000007 1797360098.000000000";
using Kind = TrialEnd::Kind;

// Holds each kind of line once or more, and leaves one slot empty in each stage, so the skipping
// of absent entries is covered as well.
CheckRecord full() {
  CheckRecord r;
  // The three ends differ in shape: one with a name and a line holding a doubled space, one with
  // neither, one of a unit. Losing the empty word between the two spaces would break the
  // comparison.
  r.trialsIn(Slot::b) =
      SlotTrials{B, 2,
                 {{1, Kind::exit, 1, "50-modem", "no  carrier"},
                  {2, Kind::unconfirmed, 300, "", ""},
                  {3, Kind::unit, 0, "app@x.service", "exit-code"}}};
  r.failing[0] = FailingChecks{A, {"10-disk", "app.service"}};
  r.greenPending[1] = B;
  r.redDone = RedHooksDone{1797360097, Slot::b, Slot::a};
  return r;
}

// Slot a's failing line follows slot b's trial here, which is valid because the slots start again
// with each stage. The unconfirmed line ends in a space, which stands before its empty text.
const std::string fullText = "slotflip-guard checks 1\n"
                             "trial b " + idB + " 2\n"
                             "ended b 1 exit 1 50-modem no  carrier\n"
                             "ended b 2 unconfirmed 300 - \n"
                             "ended b 3 unit 0 app@x.service exit-code\n"
                             "failing a " + idA + " 10-disk app.service\n"
                             "green b " + idB + "\n"
                             "red 1797360097 b a\n";

TEST(CheckRecordFile, WhatIsWrittenReadsBack) {
  EXPECT_EQ(formatCheckRecord(full()), fullText);
  auto back = parseCheckRecord(fullText);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), full());
  CheckRecord empty;
  // A record with nothing in it is the header alone and must still be readable.
  EXPECT_EQ(parseCheckRecord(formatCheckRecord(empty)).value(), empty);
}

TEST(CheckRecordFile, AnythingElseIsRefusedWhole) {
  const std::string head = "slotflip-guard checks 1\n";
  const std::string trialB = "trial b " + idB + " 1\n";
  struct Row {
    std::string what, text, error;
  };
  // "malformed" means that the kind of line and its word count were recognised but a value or its
  // place was wrong; "unexpected line" means that no kind matched. A doubled space adds an empty
  // word, so that trial line has eight words instead of seven and gets the second message.
  const std::vector<Row> rows = {
      {"empty", "", "empty"},
      {"no line end", head + "red 1 a b", "the last line has no line end"},
      {"another header", "slotflip-guard state 1\n", "line 1: not a slotflip-guard check record"},
      {"an end without its trial", head + "ended b 1 exit 1 x \n", "line 2: malformed trial end"},
      {"an end of the other slot", head + trialB + "ended a 1 exit 1 x \n",
       "line 3: malformed trial end"},
      {"ends out of order",
       head + trialB + "ended b 2 exit 1 x \n" + "ended b 2 exit 1 x \n",
       "line 4: malformed trial end"},
      {"attempt 0", head + trialB + "ended b 0 exit 1 x \n", "line 3: malformed trial end"},
      {"an unknown cause", head + trialB + "ended b 1 crashed 1 x \n",
       "line 3: malformed trial end"},
      {"a check without a name", head + trialB + "ended b 1 exit 1 - \n",
       "line 3: malformed trial end"},
      {"an empty name", head + trialB + "ended b 1 unconfirmed 300  \n",
       "line 3: malformed trial end"},
      {"the deadline with a name", head + trialB + "ended b 1 unconfirmed 300 x \n",
       "line 3: malformed trial end"},
      {"a control character in the line", head + trialB + "ended b 1 exit 1 x a\tb\n",
       "line 3: malformed trial end"},
      {"no room for the line", head + trialB + "ended b 1 exit 1 x\n", "line 3: unexpected line"},
      {"a line over the bound",
       head + trialB + "ended b 1 exit 1 x " + std::string(maxFirstLine + 1, 'y') + "\n",
       "line 3: malformed trial end"},
      {"slot b before slot a", head + trialB + "trial a " + idA + " 1\n", "line 3: malformed trial"},
      {"a slot twice", head + trialB + trialB, "line 3: malformed trial"},
      {"a failing set without names", head + "failing a " + idA + "\n", "line 2: unexpected line"},
      {"a name that cannot be one", head + "failing a " + idA + " a/b\n",
       "line 2: malformed failing checks"},
      {"stages out of order", head + "green a " + idA + "\n" + trialB, "line 3: malformed trial"},
      {"a red mark to the same slot", head + "red 1 a a\n", "line 2: malformed red hooks"},
      {"two red marks", head + "red 1 a b\nred 2 b a\n", "line 3: unexpected line"},
      {"a leading zero", head + "trial b " + idB + " 01\n", "line 2: malformed trial"},
      {"a doubled space", head + "trial b  " + idB + " 1\n", "line 2: unexpected line"},
  };
  for (const Row& row : rows) {
    auto parsed = parseCheckRecord(row.text);
    // An accepted row ends the test here, before error() is asked of a result that has none.
    ASSERT_FALSE(parsed.ok()) << row.what;
    EXPECT_EQ(parsed.error().message, row.error) << row.what;
  }
}

// Follows one slot through repeated attempts, a change of build and more attempts than the record
// keeps.
TEST(CheckRecordFile, AnEndReplacesLaterOnesAndTheOldestGoesPastTheBound) {
  CheckRecord r;
  r.recordEnd(Slot::a, A, {1, Kind::exit, 1, "x", ""}, true);
  r.recordEnd(Slot::a, A, {2, Kind::unconfirmed, 300, "", ""}, false);
  // Attempt 2 again (a power cut after its record): one entry for it.
  r.recordEnd(Slot::a, A, {2, Kind::timeout, 5, "y", ""}, true);
  // The optional is dereferenced from here on, so an empty one has to stop the test.
  ASSERT_TRUE(r.trialsIn(Slot::a));
  EXPECT_EQ(r.trialsIn(Slot::a)->ends.size(), 2u);
  EXPECT_EQ(r.trialsIn(Slot::a)->ends.back().check, "y");
  // Attempt 1 and the second recording of attempt 2 each count one; the unconfirmed end in between
  // was passed as no failed check and added nothing.
  EXPECT_EQ(r.trialsIn(Slot::a)->failedChecks, 2);
  // Another build in the slot starts from nothing.
  r.recordEnd(Slot::a, B, {1, Kind::exit, 2, "z", ""}, true);
  EXPECT_EQ(r.trialsIn(Slot::a)->build, B);
  EXPECT_EQ(r.trialsIn(Slot::a)->failedChecks, 1);
  // With attempt 1 from above this makes 40 attempts of B, well past the 16 that are kept.
  for (int64_t n = 2; n <= 40; ++n) r.recordEnd(Slot::a, B, {n, Kind::exit, 1, "z", ""}, true);
  EXPECT_EQ(r.trialsIn(Slot::a)->ends.size(), maxTrialEnds);
  // 40 - 16 + 1 = 25: attempts 25 to 40 remain, so the oldest were the ones to go.
  EXPECT_EQ(r.trialsIn(Slot::a)->ends.front().attempt, 40 - int64_t(maxTrialEnds) + 1);
  // The parser refuses a seventeenth end, so this also shows that trimming and reading agree on
  // the bound.
  EXPECT_TRUE(parseCheckRecord(formatCheckRecord(r)).ok());
}

// Each row gives the failed count apart from the ends, as the record stores it, since
// whyTrialsEnded does not work it out from them.
TEST(CheckRecordFile, TheFallbackSaysWhatTheRecordTells) {
  struct Row {
    std::string what;
    std::vector<TrialEnd> ends;
    int64_t failed, attempts;
    std::string why;
  };
  // The rows cover the ways out of whyTrialsEnded: the last boot recorded, with and without failed
  // checks; the last boot unrecorded after an earlier failure; and nothing to tell. They also pin
  // "1 trial boot" against "2 trial boots".
  const std::vector<Row> rows = {
      {"every attempt failed a check",
       {{1, Kind::exit, 1, "50-modem", ""}, {2, Kind::exit, 1, "50-modem", ""},
        {3, Kind::exit, 1, "50-modem", "no carrier"}},
       3, 3, "required check 50-modem failed: exit status 1; 3 of 3 trial boots failed a required check"},
      {"the last one timed out", {{1, Kind::timeout, 10, "40-net", ""}}, 1, 1,
       "required check 40-net failed: timed out after 10 s; 1 of 1 trial boot failed a required check"},
      {"the last was the deadline's", {{1, Kind::exit, 1, "x", ""}, {2, Kind::unconfirmed, 300, "", ""}},
       1, 2, "not confirmed within 300 s of its start; 1 of 2 trial boots failed a required check"},
      {"only the deadline", {{1, Kind::unconfirmed, 300, "", ""}}, 0, 1,
       "not confirmed within 300 s of its start; 1 trial boot ended without confirmation"},
      {"the last ended unrecorded", {{1, Kind::signal, 9, "x", ""}}, 1, 2,
       "2 trial boots ended without confirmation; 1 of them failed a required check"},
      {"a unit", {{1, Kind::unit, 0, "app.service", "exit-code"}}, 1, 1,
       "required unit app.service failed: exit-code; 1 of 1 trial boot failed a required check"},
      {"nothing told", {}, 0, 3, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(whyTrialsEnded(SlotTrials{A, row.failed, row.ends}, row.attempts), row.why)
        << row.what;
  }
}

}  // namespace
