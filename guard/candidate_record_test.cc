// SPDX-License-Identifier: GPL-2.0-or-later
// The candidate record's format, and what is handed between the trusted
// guard, the candidate and the init: what is written reads back the same,
// and anything else is refused whole, so that a damaged record names no
// candidate rather than a wrong one.
#include "guard/candidate_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/candidate_boot.h"

namespace {

// Checks the text forms of the record, the handed plan and the candidate's report in memory, with
// no file touched. Formatted values are compared with literal text and then parsed back, while
// spoiled text must be refused, for the record with an exact message. The tests share one build,
// one digest and one helper that makes records, so a change to those values has to be repeated in
// the literal texts.
const BuildId C{4242, 1822720, {1797360097, 674272051}, {1797360098, 5}};
const std::string sha(64, 'c');

// Sets the time and the reason only for the fates whose line holds them; otherwise the comparison
// after reading back would fail.
CandidateRecord record(CandidateFate fate) {
  CandidateRecord r;
  r.build = C;
  r.sha256 = sha;
  r.version = "slotflip-guard v1.1.0";
  r.staged = 1797360090;
  r.attempts = 1;
  r.fate = fate;
  if (fate != CandidateFate::pending) r.when = 1797360200;
  if (fate == CandidateFate::dropped) r.reason = "its 2 trial boots ended without promotion";
  return r;
}

TEST(CandidateRecordFile, WhatIsWrittenReadsBack) {
  // The part after the dot is nanoseconds padded to nine digits: 5 becomes 000000005.
  const std::string head = "slotflip-guard candidate 1\n"
                           "build 4242 1822720 1797360097.674272051 1797360098.000000005 " + sha +
                           "\nversion slotflip-guard v1.1.0\nstaged 1797360090\nattempts 1\n";
  struct Row {
    CandidateFate fate;
    std::string last;
  };
  for (const Row& row : std::vector<Row>{
           {CandidateFate::pending, "pending\n"},
           {CandidateFate::promoted, "promoted 1797360200\n"},
           {CandidateFate::dropped, "dropped 1797360200 its 2 trial boots ended without promotion\n"},
       }) {
    const std::string text = formatCandidateRecord(record(row.fate));
    // The literal comparison catches a format change made alike in the writer and the parser,
    // which reading back alone would miss.
    EXPECT_EQ(text, head + row.last);
    auto back = parseCandidateRecord(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), record(row.fate));
  }
}

TEST(CandidateRecordFile, AnythingElseIsRefused) {
  // The dropped record is the base because its last line has both a time and a reason to spoil.
  const std::string good = formatCandidateRecord(record(CandidateFate::dropped));
  // Changes the first occurrence only. FROM must be in the text: find would otherwise give npos,
  // and replace would throw.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    std::string what, text, error;
  };
  const std::vector<Row> rows = {
      {"empty", "", "empty"},
      {"cut short", good.substr(0, good.size() - 1), "the last line has no line end"},
      {"another file", replaced("candidate 1", "state 1"),
       "line 1: not a slotflip-guard candidate record"},
      {"a line missing", replaced("attempts 1\n", ""), "6 lines expected, 5 found"},
      {"a short digest", replaced(sha, sha.substr(1)), "line 2: malformed build"},
      {"an upper-case digest", replaced(sha, std::string(64, 'C')), "line 2: malformed build"},
      {"no version", replaced("version slotflip-guard v1.1.0", "version"), "line 3: malformed version"},
      {"a control character in the version", replaced("v1.1.0", "v1.1\t0"), "line 3: malformed version"},
      {"a signed count", replaced("attempts 1", "attempts -1"), "line 5: malformed attempts"},
      {"a leading zero", replaced("attempts 1", "attempts 01"), "line 5: malformed attempts"},
      {"a drop without a reason", replaced(" its 2 trial boots ended without promotion", ""),
       "line 6: malformed drop"},
      {"an unknown fate", replaced("dropped 1797360200", "forgotten 1797360200"), "line 6: unknown fate"},
      {"a line too many", good + "pending\n", "6 lines expected, 7 found"},
  };
  for (const Row& row : rows) {
    auto parsed = parseCandidateRecord(row.text);
    ASSERT_FALSE(parsed.ok()) << row.what;
    EXPECT_EQ(parsed.error().message, row.error) << row.what;
  }
}

TEST(CandidateRecordFile, TextFromOutsideIsMadeRecordable) {
  EXPECT_EQ(recordableText("slotflip-guard v1.1.0"), "slotflip-guard v1.1.0");
  EXPECT_EQ(recordableText(""), "-");
  // The three control characters are one run and become one "?"; the "b" ends that run, so the two
  // bytes after it give a second one.
  EXPECT_EQ(recordableText("a\n\r\tb\xc3\xa9"), "a?b?");
  EXPECT_EQ(recordableText(std::string(300, 'x')).size(), 200u);
  // What is made recordable is read back as it was written.
  CandidateRecord r = record(CandidateFate::dropped);
  // The line feed at the end becomes "?", so the reason cannot add a seventh line to the record.
  r.reason = recordableText("exec /usr/sbin/.slotflip-guard.candidate: exec format error\n");
  // Stored as "-", because the parser refuses a version line with nothing after the word.
  r.version = recordableText("");
  auto back = parseCandidateRecord(formatCandidateRecord(r));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), r);
}

TEST(CandidateHandover, ThePlanAndTheBootReadBack) {
  // The arguments are left empty because the text does not carry them; a plan with some would not
  // compare equal after parsing.
  const HandedPlan plan{2, C, {"/usr/orvanta/boot/init", {BootKind::confirmed, Slot::a, C}, {}}};
  const std::string text = formatHandedPlan(plan);
  EXPECT_EQ(text,
            "2 4242 1822720 1797360097.674272051 1797360098.000000005 /usr/orvanta/boot/init "
            "confirmed a 4242 1822720 1797360097.674272051 1797360098.000000005");
  EXPECT_EQ(parseHandedPlan(text), plan);
  // In turn: no text, too few fields, a plan cut before its path, an attempt that is no number, a
  // word too many after the record, and a path that does not begin with a slash.
  for (const std::string& bad : std::vector<std::string>{
           "", "2", text.substr(0, text.find(" /usr")), "x" + text, text + " extra",
        "2 4242 1822720 1797360097.674272051 1797360098.000000005 init confirmed a 1 1 1.000000000 "
        "1.000000000"})
    EXPECT_FALSE(parseHandedPlan(bad)) << bad;

  for (bool planned : {true, false}) {
    const CandidateBoot boot{planned, 2, C};
    const std::string told = formatCandidateBoot(boot);
    EXPECT_EQ(told.substr(0, told.find(' ')), planned ? "planned" : "otherwise");
    EXPECT_EQ(parseCandidateBoot(told), boot);
  }
  // "maybe" has the right six words but an unknown first one; the last text has seven words, so a
  // valid beginning is not enough.
  for (const std::string& bad : std::vector<std::string>{"", "planned", "planned 2", "maybe 2 4242 1822720 1.000000000 1.000000000",
                                "planned 2 4242 1822720 1.000000000 1.000000000 x"})
    EXPECT_FALSE(parseCandidateBoot(bad)) << bad;
}

}  // namespace
