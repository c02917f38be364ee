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
  std::string path = bootPath("init-" + std::string(slot));
  putFile(path, "", 0755);
  setMtime(path, kMtime);
}

const BootEntry kEmptySlot = fileEntry("", 0755);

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
  bool recordIsDirectory = false;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

std::vector<RecordCase> recordCases() {
  using namespace std::string_literals;
  return {
      {"spaces_and_newline", " a \n", "a", ""},
      {"trailing_newline", "b\n", "b", ""},
      {"tabs_and_crlf", "\t b\r\n", "b", ""},
      {"unicode_white_space", "\u00a0a\u3000\u0085", "a", ""},
      {"two_letters", "ab", std::nullopt, invalidRecord("\"ab\"")},
      {"upper_case", "A", std::nullopt, invalidRecord("\"A\"")},
      {"empty", "", std::nullopt, invalidRecord("\"\"")},
      {"only_white_space", " \n\t", std::nullopt, invalidRecord("\"\"")},
      {"invalid_utf8", "\xff", std::nullopt, invalidRecord("\"\\xff\"")},
      {"nul_byte", "a\0"s, std::nullopt, invalidRecord("\"a\\x00\"")},
      {"control_byte", "\x01" "b", std::nullopt, invalidRecord("\"\\x01b\"")},
      {"inner_newline", "a\nb", std::nullopt, invalidRecord("\"a\\nb\"")},
      {"quote_and_backslash", "\"b\\", std::nullopt,
       invalidRecord("\"\\\"b\\\\\"")},
      {"printable_non_ascii", "\u00e9", std::nullopt,
       invalidRecord("\"\u00e9\"")},
      {"missing", std::nullopt, std::nullopt, kRecordMissing},
      {"directory", "", std::nullopt,
       "read /usr/orvanta/boot/init.slot: is a directory", true},
  };
}

class RecordOnly : public BootDir,
                   public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordOnly, StatusShowsWhatTheRecordSays) {
  const RecordCase& c = GetParam();
  putEmptySlot("a");
  putEmptySlot("b");
  if (c.recordIsDirectory) {
    makeDir(bootPath("init.slot"));
  } else if (c.record) {
    putFile(bootPath("init.slot"), *c.record);
  }
  // Without a link there is nothing to bring the record in step with.
  const BootSnapshot before = snapshotBoot();

  std::string problem =
      bothInvalid("no such file or directory", c.recordProblem);
  std::string expected = statusHead(activeOrUnknown(c.active, problem), "") +
                         emptySlotLine("a", c.active == "a") +
                         emptySlotLine("b", c.active == "b");
  EXPECT_EQ(run({"-status"}), (RunResult{.exitCode = 0, .out = expected}));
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
  std::optional<std::string> recordAfter;
  bool slotAMissing = false;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::vector<LinkCase> linkCases() {
  return {
      {"link_b_repairs_record_a", "init-b", "a", "b", "", "b"},
      {"link_a_creates_record", "init-a", std::nullopt, "a", "", "a"},
      {"absolute_link_elsewhere", "/elsewhere/init-b", "a", "b", "", "b"},
      {"dot_slash_link", "./init-a", "b", "a", "", "a"},
      {"trailing_slash_link", "init-b/", "a", "b", "", "b"},
      {"record_with_newline_left_alone", "init-b", "b\n", "b", "", "b\n"},
      {"invalid_record_repaired", "init-a", "ab", "a", "", "a"},
      {"backup_name_ignores_record", "init-a.bak", "a", std::nullopt,
       unexpectedLink("init-a.bak"), "a"},
      {"wrong_case_ignores_record", "init-A", "b", std::nullopt,
       unexpectedLink("init-A"), "b"},
      {"full_text_reported", "/usr/orvanta/boot/init-c", "a", std::nullopt,
       unexpectedLink("/usr/orvanta/boot/init-c"), "a"},
      {"unexpected_without_record", "init-c", std::nullopt, std::nullopt,
       unexpectedLink("init-c"), std::nullopt},
      {"plain_file_falls_back_to_record", std::nullopt, "b", "b", "", "b"},
      {"dangling_link_still_counts", "init-a", "a", "a", "", "a", true},
  };
}

class LinkAndRecord : public BootDir,
                      public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkAndRecord, StatusShowsTheResolvedSlot) {
  const LinkCase& c = GetParam();
  if (!c.slotAMissing) putEmptySlot("a");
  putEmptySlot("b");
  if (c.link) {
    makeLink(*c.link, bootPath("init"));
  } else {
    putFile(bootPath("init"), "#!/bin/sh\n", 0755);
  }
  if (c.record) putFile(bootPath("init.slot"), *c.record);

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
  if (c.recordAfter) after["init.slot"] = fileEntry(*c.recordAfter, 0644);
  EXPECT_EQ(snapshotBoot(), after);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkAndRecord, ::testing::ValuesIn(linkCases()),
                         caseName<LinkCase>);

// --- The same decisions drive rollback. -----------------------------------

// Empty slots (slot a only where SLOT_A), the live link LINK if any, and
// the record RECORD.
std::function<void()> emptySlotsWith(std::optional<std::string> link,
                                     std::string record, bool slotA = true) {
  return [=] {
    if (slotA) putEmptySlot("a");
    putEmptySlot("b");
    if (link) makeLink(*link, bootPath("init"));
    putFile(bootPath("init.slot"), record);
  };
}

std::vector<ActionCase> rollbackResolveCases() {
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
