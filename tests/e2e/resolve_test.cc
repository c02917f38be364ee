// SPDX-License-Identifier: GPL-2.0-or-later
// Which slot counts as active, seen through the status and rollback
// dialogues: the live link's text decides, the record is read only when the
// link cannot be, a stale record follows a valid link, and a bad record or
// link is reported with its exact content.
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/messages.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"

namespace e2e {
namespace {

constexpr std::time_t kMtime = 1709669229;  // 2024-03-05 20:07:09 UTC

// Empty slots with a fixed time, so each slot line is known in advance.
void writeEmptySlot(std::string_view slot) {
  std::string path = bootPath("init-" + std::string(slot));
  writeFile(path, "", 0755);
  setMtime(path, kMtime);
}

std::string emptySlotLine(std::string_view slot,
                          const std::optional<std::string>& active) {
  return "Slot " + std::string(slot) + ": 0.0 KB  2024-03-05 20:07:09  sha256:" +
         std::string(kEmptyDigestPrefix) + "..." +
         (active == slot ? " ← ACTIVE" : "") + "\n";
}

std::string activeLine(const std::optional<std::string>& active,
                       const std::string& problem) {
  return active ? "Active slot: " + *active
                : "Active slot: UNKNOWN (" + problem + ")";
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// --- The record alone: no live link at all. -------------------------------

struct RecordCase {
  std::string name;
  std::optional<std::string> record;  // nullopt: no record
  std::optional<std::string> active;  // nullopt: unresolved
  std::string recordProblem;          // why the record was refused
  bool recordIsDirectory = false;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

std::string invalidContent(std::string_view quoted) {
  return "invalid slot file content: " + std::string(quoted);
}

std::vector<RecordCase> recordCases() {
  using namespace std::string_literals;
  return {
      {"spaces_and_newline", " a \n", "a", ""},
      {"trailing_newline", "b\n", "b", ""},
      {"tabs_and_crlf", "\t b\r\n", "b", ""},
      {"unicode_white_space", "\u00a0a\u3000\u0085", "a", ""},
      {"two_letters", "ab", std::nullopt, invalidContent("\"ab\"")},
      {"upper_case", "A", std::nullopt, invalidContent("\"A\"")},
      {"empty", "", std::nullopt, invalidContent("\"\"")},
      {"only_white_space", " \n\t", std::nullopt, invalidContent("\"\"")},
      {"invalid_utf8", "\xff", std::nullopt, invalidContent("\"\\xff\"")},
      {"nul_byte", "a\0"s, std::nullopt, invalidContent("\"a\\x00\"")},
      {"control_byte", "\x01" "b", std::nullopt, invalidContent("\"\\x01b\"")},
      {"inner_newline", "a\nb", std::nullopt, invalidContent("\"a\\nb\"")},
      {"quote_and_backslash", "\"b\\", std::nullopt,
       invalidContent("\"\\\"b\\\\\"")},
      {"printable_non_ascii", "\u00e9", std::nullopt,
       invalidContent("\"\u00e9\"")},
      {"missing", std::nullopt, std::nullopt, kRecordMissing},
      {"directory", "", std::nullopt,
       "read /usr/orvanta/boot/init.slot: is a directory", true},
  };
}

class RecordOnly : public BootDir,
                   public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordOnly, StatusShowsWhatTheRecordSays) {
  const RecordCase& c = GetParam();
  writeEmptySlot("a");
  writeEmptySlot("b");
  if (c.recordIsDirectory) {
    makeDir(bootPath("init.slot"));
  } else if (c.record) {
    writeFile(bootPath("init.slot"), *c.record);
  }

  std::string problem =
      bothInvalid("no such file or directory", c.recordProblem);
  std::string expected = statusHead(activeLine(c.active, problem), "") +
                         emptySlotLine("a", c.active) +
                         emptySlotLine("b", c.active);
  EXPECT_EQ(run({"-status"}), (RunResult{0, expected, "", ""}));

  // Without a link there is nothing to bring the record in step with.
  std::vector<std::string> entries = {"init-a", "init-b"};
  if (c.record) entries.push_back("init.slot");
  EXPECT_EQ(listDir(kBootDir), entries);
  if (c.record && !c.recordIsDirectory) {
    EXPECT_EQ(readFile(bootPath("init.slot")), *c.record);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordOnly, ::testing::ValuesIn(recordCases()),
    [](const ::testing::TestParamInfo<RecordCase>& info) {
      return info.param.name;
    });

// --- The live link, with or without a record. -----------------------------

struct LinkCase {
  std::string name;
  std::optional<std::string> link;    // nullopt: "init" is a plain file
  std::optional<std::string> record;  // nullopt: no record
  std::optional<std::string> active;  // nullopt: unresolved
  std::string problem;                // the resolution error when unresolved
  std::optional<std::string> recordAfter;
  bool slotAMissing = false;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::string unexpected(std::string_view text) {
  return "symlink points to unexpected target: " + std::string(text);
}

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
       unexpected("init-a.bak"), "a"},
      {"wrong_case_ignores_record", "init-A", "b", std::nullopt,
       unexpected("init-A"), "b"},
      {"full_text_reported", "/usr/orvanta/boot/init-c", "a", std::nullopt,
       unexpected("/usr/orvanta/boot/init-c"), "a"},
      {"unexpected_without_record", "init-c", std::nullopt, std::nullopt,
       unexpected("init-c"), std::nullopt},
      {"plain_file_falls_back_to_record", std::nullopt, "b", "b", "", "b"},
      {"dangling_link_still_counts", "init-a", "a", "a", "", "a", true},
  };
}

class LinkAndRecord : public BootDir,
                      public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkAndRecord, StatusShowsTheResolvedSlot) {
  const LinkCase& c = GetParam();
  if (!c.slotAMissing) writeEmptySlot("a");
  writeEmptySlot("b");
  if (c.link) {
    makeSymlink(*c.link, bootPath("init"));
  } else {
    writeFile(bootPath("init"), "#!/bin/sh\n", 0755);
  }
  if (c.record) writeFile(bootPath("init.slot"), *c.record);

  std::string expected =
      statusHead(activeLine(c.active, c.problem), c.link.value_or("")) +
      (c.slotAMissing ? "Slot a: not found\n" : emptySlotLine("a", c.active)) +
      emptySlotLine("b", c.active);
  EXPECT_EQ(run({"-status"}), (RunResult{0, expected, "", ""}));

  std::vector<std::string> entries = {"init", "init-b"};
  if (!c.slotAMissing) entries.push_back("init-a");
  if (c.recordAfter) entries.push_back("init.slot");
  EXPECT_EQ(listDir(kBootDir), sorted(entries));
  if (c.recordAfter) {
    EXPECT_EQ(readFile(bootPath("init.slot")), *c.recordAfter);
    if (!c.record) {
      EXPECT_EQ(modeOf(bootPath("init.slot")), 0644);
    }
  }
  if (c.link) {
    EXPECT_EQ(readLinkText(bootPath("init")), *c.link);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkAndRecord, ::testing::ValuesIn(linkCases()),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
      return info.param.name;
    });

// --- The same decisions drive rollback. -----------------------------------

struct RollbackResolveCase {
  std::string name;
  std::optional<std::string> link;  // nullopt: no live link
  std::string record;
  bool slotAMissing;
  RunResult expected;
  std::optional<std::string> linkAfter;
  std::string recordAfter;
};

void PrintTo(const RollbackResolveCase& c, std::ostream* os) { *os << c.name; }

std::string switched(std::string_view from, std::string_view to) {
  return "=== Init Rollback ===\nActive slot:    " + std::string(from) +
         "\nRollback to:    " + std::string(to) +
         "\n✓ Rollback complete — active slot: " + std::string(to) + "\n";
}

std::vector<RollbackResolveCase> rollbackResolveCases() {
  return {
      {"unexpected_link_ignores_record", "init-a.bak", "a", false,
       {1, "=== Init Rollback ===\n",
        "ERROR: " + unexpected("init-a.bak") + "\n", ""},
       "init-a.bak", "a"},
      {"invalid_record_without_link", std::nullopt, "A", false,
       {1, "=== Init Rollback ===\n",
        "ERROR: " +
            bothInvalid("no such file or directory",
                        invalidContent("\"A\"")) +
            "\n",
        ""},
       std::nullopt, "A"},
      {"padded_record_without_link", std::nullopt, " b \n", false,
       {0, switched("b", "a"), "", ""}, "init-a", "a"},
      {"absolute_link_elsewhere", "/elsewhere/init-b", "a", false,
       {0, switched("b", "a"), "", ""}, "init-a", "a"},
      {"dangling_active_link", "init-a", "a", true,
       {0, switched("a", "b"), "", ""}, "init-b", "b"},
  };
}

class RollbackResolution
    : public BootDir,
      public ::testing::WithParamInterface<RollbackResolveCase> {};

TEST_P(RollbackResolution, SwitchesAwayFromTheResolvedSlot) {
  const RollbackResolveCase& c = GetParam();
  if (!c.slotAMissing) writeEmptySlot("a");
  writeEmptySlot("b");
  if (c.link) makeSymlink(*c.link, bootPath("init"));
  writeFile(bootPath("init.slot"), c.record);

  EXPECT_EQ(run({"-rollback"}), c.expected);
  if (c.linkAfter) {
    EXPECT_EQ(readLinkText(bootPath("init")), *c.linkAfter);
  } else {
    EXPECT_FALSE(exists(bootPath("init")));
  }
  EXPECT_EQ(readFile(bootPath("init.slot")), c.recordAfter);
  EXPECT_FALSE(exists(bootPath(".init-link-tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackResolution, ::testing::ValuesIn(rollbackResolveCases()),
    [](const ::testing::TestParamInfo<RollbackResolveCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace e2e
