// SPDX-License-Identifier: GPL-2.0-or-later
// Which slot counts as active, seen through the status and rollback
// dialogues: the live link's text decides, the record is read only when the
// link cannot be, a stale record follows a valid link, and a bad record or
// link is reported with its exact content.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/action_case.h"
#include "support/boot_snapshot.h"
#include "support/case_name.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

// Empty slots with a fixed time, so each slot line is known in advance.
void putEmptySlot(std::string_view slot) {
  // The time is set after the write, since writing the file would move its modification time
  // again.
  std::string path = bootPath("init-" + std::string(slot));
  putFile(path, "", 0755);
  setMtime(path, kMtime);
}

// Matches what putEmptySlot creates. A change of content or mode there must be made here too, or
// the snapshot comparisons in the link and rollback cases fail.
const BootEntry kEmptySlot = fileEntry("", 0755);

// A resolved slot wins and PROBLEM is then ignored, so a caller may pass a problem text for
// resolved cases too, as the record test does.
std::string activeOrUnknown(const std::optional<std::string>& active,
                            const std::string& problem) {
  return active ? activeLine(*active) : unknownActiveLine(problem);
}

// --- The record alone: no live link at all. -------------------------------

struct RecordCase {
  std::string name;
  std::optional<std::string> record;  // none: no record
  std::optional<std::string> active;  // none: unresolved
  std::string recordProblem;          // why the record was refused
  // Takes precedence over record: a directory is made at init.slot and no file is written.
  bool recordIsDirectory = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RecordCase. Without it a failure would print the struct as raw bytes instead of the case name.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// White space is trimmed at both ends before the record is judged or quoted: " a \n" becomes a,
// while " \n\t" is reported as an empty string. White space inside stays, so "a\nb" is refused and
// quoted with its newline escaped. The trimming covers Unicode white space such as U+00A0 and
// U+3000, not just ASCII.
std::vector<RecordCase> recordCases() {
  using namespace std::string_literals;
  // Two literals depend on how C++ reads them. "a\0" needs the s suffix, since a plain literal
  // would end at the NUL and become the valid record a. "\x01" and "b" are written apart because
  // \x01b would be the single byte 0x1b.
  return {
      {.name = "spaces_and_newline", .record = " a \n", .active = "a"},
      {.name = "trailing_newline", .record = "b\n", .active = "b"},
      {.name = "tabs_and_crlf", .record = "\t b\r\n", .active = "b"},
      {.name = "unicode_white_space",
       .record = "\u00a0a\u3000\u0085",
       .active = "a"},
      {.name = "two_letters",
       .record = "ab",
       .recordProblem = invalidRecord("\"ab\"")},
      {.name = "upper_case",
       .record = "A",
       .recordProblem = invalidRecord("\"A\"")},
      {.name = "empty", .record = "", .recordProblem = invalidRecord("\"\"")},
      {.name = "only_white_space",
       .record = " \n\t",
       .recordProblem = invalidRecord("\"\"")},
      {.name = "invalid_utf8",
       .record = "\xff",
       .recordProblem = invalidRecord("\"\\xff\"")},
      {.name = "nul_byte",
       .record = "a\0"s,
       .recordProblem = invalidRecord("\"a\\x00\"")},
      {.name = "control_byte",
       .record = "\x01" "b",
       .recordProblem = invalidRecord("\"\\x01b\"")},
      {.name = "inner_newline",
       .record = "a\nb",
       .recordProblem = invalidRecord("\"a\\nb\"")},
      {.name = "quote_and_backslash",
       .record = "\"b\\",
       .recordProblem = invalidRecord("\"\\\"b\\\\\"")},
      {.name = "printable_non_ascii",
       .record = "\u00e9",
       .recordProblem = invalidRecord("\"\u00e9\"")},
      {.name = "missing", .recordProblem = kRecordMissing},
      {.name = "directory",
       .record = "",
       .recordProblem = "read /usr/orvanta/boot/init.slot: is a directory",
       .recordIsDirectory = true},
  };
}

class RecordOnly : public BootDir,
                   public ::testing::WithParamInterface<RecordCase> {};

// An unresolved slot is not a failure of -status: the problem goes into the active line and the
// exit code stays 0.
TEST_P(RecordOnly, StatusShowsWhatTheRecordSays) {
  const RecordCase& c = GetParam();
  putEmptySlot("a");
  putEmptySlot("b");
  // Tested first because the directory case also has an engaged, empty record, which would
  // otherwise be written as a file.
  if (c.recordIsDirectory) {
    makeDir(bootPath("init.slot"));
  } else if (c.record) {
    putFile(bootPath("init.slot"), *c.record);
  }
  // Without a link there is nothing to bring the record in step with.
  const BootSnapshot before = snapshotBoot();

  // Built for each case but used only where active is empty. The link half is constant because no
  // init entry is made here.
  std::string problem =
      bothInvalid("no such file or directory", c.recordProblem);
  // The second argument is the link text, empty as there is no link. Comparing an empty optional
  // with "a" or "b" gives false, so an unresolved case marks neither slot active.
  std::string expected = statusHead(activeOrUnknown(c.active, problem), "") +
                         emptySlotLine("a", c.active == "a") +
                         emptySlotLine("b", c.active == "b");
  EXPECT_EQ(run({"-status"}), (RunResult{.exitCode = 0, .out = expected}));
  // Even a padded record such as " a \n" keeps its bytes: status reads it as a but does not tidy
  // it.
  EXPECT_EQ(snapshotBoot(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordOnly, ::testing::ValuesIn(recordCases()),
                         caseName<RecordCase>);

// --- The live link, with or without a record. -----------------------------

struct LinkCase {
  std::string name;
  std::optional<std::string> link;    // none: "init" is a plain file
  std::optional<std::string> record;  // none: no record
  std::optional<std::string> active;  // none: unresolved
  std::string problem;                // the resolution error when unresolved
  // None means init.slot must not exist after the run, since a created one would fail the snapshot
  // comparison.
  std::optional<std::string> recordAfter;
  bool slotAMissing = false;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// The active slot comes from the last component of the link text, compared exactly:
// /elsewhere/init-b, ./init-a and init-b/ resolve, but init-a.bak and init-A do not. The record is
// rewritten only when it does not already name the link's slot: "b\n" means b and keeps its
// newline, while ab becomes a. An unrecognised link leaves the record as it was and creates none.
std::vector<LinkCase> linkCases() {
  return {
      {.name = "link_b_repairs_record_a",
       .link = "init-b",
       .record = "a",
       .active = "b",
       .recordAfter = "b"},
      {.name = "link_a_creates_record",
       .link = "init-a",
       .active = "a",
       .recordAfter = "a"},
      {.name = "absolute_link_elsewhere",
       .link = "/elsewhere/init-b",
       .record = "a",
       .active = "b",
       .recordAfter = "b"},
      {.name = "dot_slash_link",
       .link = "./init-a",
       .record = "b",
       .active = "a",
       .recordAfter = "a"},
      {.name = "trailing_slash_link",
       .link = "init-b/",
       .record = "a",
       .active = "b",
       .recordAfter = "b"},
      {.name = "record_with_newline_left_alone",
       .link = "init-b",
       .record = "b\n",
       .active = "b",
       .recordAfter = "b\n"},
      {.name = "invalid_record_repaired",
       .link = "init-a",
       .record = "ab",
       .active = "a",
       .recordAfter = "a"},
      {.name = "backup_name_ignores_record",
       .link = "init-a.bak",
       .record = "a",
       .problem = unexpectedLink("init-a.bak"),
       .recordAfter = "a"},
      {.name = "wrong_case_ignores_record",
       .link = "init-A",
       .record = "b",
       .problem = unexpectedLink("init-A"),
       .recordAfter = "b"},
      {.name = "full_text_reported",
       .link = "/usr/orvanta/boot/init-c",
       .record = "a",
       .problem = unexpectedLink("/usr/orvanta/boot/init-c"),
       .recordAfter = "a"},
      {.name = "unexpected_without_record",
       .link = "init-c",
       .problem = unexpectedLink("init-c")},
      {.name = "plain_file_falls_back_to_record",
       .record = "b",
       .active = "b",
       .recordAfter = "b"},
      {.name = "dangling_link_still_counts",
       .link = "init-a",
       .record = "a",
       .active = "a",
       .recordAfter = "a",
       .slotAMissing = true},
  };
}

class LinkAndRecord : public BootDir,
                      public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkAndRecord, StatusShowsTheResolvedSlot) {
  const LinkCase& c = GetParam();
  if (!c.slotAMissing) putEmptySlot("a");
  putEmptySlot("b");
  // A plain file at init exists but has no link text, which sends the resolution to the record.
  if (c.link) {
    makeLink(*c.link, bootPath("init"));
  } else {
    putFile(bootPath("init"), "#!/bin/sh\n", 0755);
  }
  if (c.record) putFile(bootPath("init.slot"), *c.record);

  // An unrecognised link still appears in the head by its text, although the active slot is
  // unknown. The plain-file case has no text to show, hence value_or.
  std::string expected =
      statusHead(activeOrUnknown(c.active, c.problem), c.link.value_or("")) +
      (c.slotAMissing ? slotNotFound("a")
                      : emptySlotLine("a", c.active == "a")) +
      emptySlotLine("b", c.active == "b");
  EXPECT_EQ(run({"-status"}), (RunResult{.exitCode = 0, .out = expected}));

  // A record the tool writes is a new file with the mode of one.
  BootSnapshot after = {
      {"init", c.link ? linkEntry(*c.link) : fileEntry("#!/bin/sh\n", 0755)},
      {"init-b", kEmptySlot}};
  if (!c.slotAMissing) after["init-a"] = kEmptySlot;
  // A record that stays untouched is expected with 0644 as well, so this also relies on that being
  // putFile's default mode.
  if (c.recordAfter) after["init.slot"] = fileEntry(*c.recordAfter, 0644);
  // Comparing the whole directory also catches a temporary file left over from the repair.
  EXPECT_EQ(snapshotBoot(), after);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkAndRecord, ::testing::ValuesIn(linkCases()),
                         caseName<LinkCase>);

// --- The same decisions drive rollback. -----------------------------------

// Empty slots (slot a only where SLOT_A), the live link LINK if any, and
// the record RECORD.
std::function<void()> emptySlotsWith(std::optional<std::string> link,
                                     std::string record, bool slotA = true) {
  // Captures by copy because the returned function runs later, when the parameters of
  // emptySlotsWith are gone.
  return [=] {
    if (slotA) putEmptySlot("a");
    putEmptySlot("b");
    if (link) makeLink(*link, bootPath("init"));
    putFile(bootPath("init.slot"), record);
  };
}

std::vector<ActionCase> rollbackResolveCases() {
  // A slot that cannot be resolved stops the run after the title. A usable answer goes on to the
  // swap: the record " b \n" without a link means b, so the target is a, and the run creates the
  // link to init-a and writes the record a. With init-a missing, rollback from a still works
  // because only the target has to exist; that case lists its entries itself, as arranged takes
  // both slots.
  return {
      {.name = "unexpected_link_ignores_record",
       .prepare = emptySlotsWith("init-a.bak", "a"),
       .expected = {.exitCode = 1,
                    .out = kRollbackTitle,
                    .err = error(unexpectedLink("init-a.bak"))}},
      {.name = "invalid_record_without_link",
       .prepare = emptySlotsWith(std::nullopt, "A"),
       .expected = {.exitCode = 1,
                    .out = kRollbackTitle,
                    .err = error(bothInvalid("no such file or directory",
                                             invalidRecord("\"A\"")))}},
      {.name = "padded_record_without_link",
       .prepare = emptySlotsWith(std::nullopt, " b \n"),
       .expected = {.exitCode = 0, .out = rolledBack("b", "a")},
       .after = arranged("a", kEmptySlot, kEmptySlot)},
      {.name = "absolute_link_elsewhere",
       .prepare = emptySlotsWith("/elsewhere/init-b", "a"),
       .expected = {.exitCode = 0, .out = rolledBack("b", "a")},
       .after = arranged("a", kEmptySlot, kEmptySlot)},
      {.name = "dangling_active_link",
       .prepare = emptySlotsWith("init-a", "a", false),
       .expected = {.exitCode = 0, .out = rolledBack("a", "b")},
       .after = BootSnapshot{{"init", linkEntry("init-b")},
                             {"init-b", kEmptySlot},
                             {"init.slot", fileEntry("b", 0644)}}},
  };
}

INSTANTIATE_TEST_SUITE_P(RollbackResolution, ActionRun,
                         ::testing::ValuesIn(apartAndMerged(
                             rollbackResolveCases(), {"-rollback"})),
                         runName);

}  // namespace
}  // namespace e2e
