// SPDX-License-Identifier: GPL-2.0-or-later
// Rollback seen from outside: its dialogue, the link and record it leaves,
// and how each failure reads on the console and leaves the directory.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"

namespace e2e {
namespace {

const std::string kHeading = "=== Init Rollback ===\n";
const std::string kAToB =
    "=== Init Rollback ===\n"
    "Active slot:    a\n"
    "Rollback to:    b\n";
const std::vector<std::string> kArranged = {"init", "init-a", "init-b",
                                            "init.slot"};

std::string completed(std::string_view slot) {
  return "✓ Rollback complete — active slot: " + std::string(slot) + "\n";
}

std::string swapFailed(std::string_view reason) {
  return "ERROR: failed to swap symlink: " + std::string(reason) + "\n";
}

struct RollbackCase {
  std::string name;
  void (*prepare)();
  bool unprivileged;
  RunResult expected;  // stdout and stderr apart
  // Both streams through one pipe; when empty, stdout followed by stderr.
  std::string merged;
  std::vector<std::string> entries;  // the boot directory afterwards
  std::string initKind;              // "link", "dir", ...
  std::string linkText;              // when initKind is "link"
  std::string record;
};

void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

void arrangeA() { arrangeSlots("a", "slot a", "slot b"); }

std::vector<RollbackCase> rollbackCases() {
  return {
      {"a_to_b", arrangeA, false,
       {0, kAToB + completed("b"), "", ""}, "",
       kArranged, "link", "init-b", "b"},
      {"b_to_a", [] { arrangeSlots("b", "slot a", "slot b"); }, false,
       {0,
        kHeading + "Active slot:    b\nRollback to:    a\n" + completed("a"), "",
        ""},
       "", kArranged, "link", "init-a", "a"},
      {"target_missing",
       [] {
         writeFile(bootPath("init-a"), "slot a", 0755);
         makeSymlink("init-a", bootPath("init"));
         writeFile(bootPath("init.slot"), "a");
       },
       false,
       {1, kHeading,
        "ERROR: rollback binary not found: /usr/orvanta/boot/init-b\n", ""},
       "", {"init", "init-a", "init.slot"}, "link", "init-a", "a"},
      {"target_dangling_link",
       [] {
         arrangeA();
         removeEntry(bootPath("init-b"));
         makeSymlink("/nowhere/init-b", bootPath("init-b"));
       },
       false,
       {1, kHeading,
        "ERROR: rollback binary not found: /usr/orvanta/boot/init-b\n", ""},
       "", kArranged, "link", "init-a", "a"},
      // Only an executable file can boot: anything else at the target
      // counts as missing, and nothing changes.
      {"target_is_directory",
       [] {
         writeFile(bootPath("init-a"), "slot a", 0755);
         makeDir(bootPath("init-b"));
         makeSymlink("init-a", bootPath("init"));
         writeFile(bootPath("init.slot"), "a");
       },
       false,
       {1, kHeading,
        "ERROR: rollback binary not found: /usr/orvanta/boot/init-b\n", ""},
       "", kArranged, "link", "init-a", "a"},
      {"target_not_executable",
       [] {
         arrangeA();
         changeMode(bootPath("init-b"), 0644);
       },
       false,
       {1, kHeading,
        "ERROR: rollback binary not found: /usr/orvanta/boot/init-b\n", ""},
       "", kArranged, "link", "init-a", "a"},
      {"target_link_to_directory",
       [] {
         arrangeA();
         removeEntry(bootPath("init-b"));
         makeDir(scratchPath("elsewhere"));
         makeSymlink(scratchPath("elsewhere"), bootPath("init-b"));
       },
       false,
       {1, kHeading,
        "ERROR: rollback binary not found: /usr/orvanta/boot/init-b\n", ""},
       "", kArranged, "link", "init-a", "a"},
      {"target_link_to_executable_elsewhere",
       [] {
         arrangeA();
         removeEntry(bootPath("init-b"));
         writeFile(scratchPath("init-b"), "slot b", 0700);
         makeSymlink(scratchPath("init-b"), bootPath("init-b"));
       },
       false, {0, kAToB + completed("b"), "", ""}, "", kArranged, "link",
       "init-b", "b"},
      {"no_link_uses_record",
       [] {
         writeFile(bootPath("init-a"), "slot a", 0755);
         writeFile(bootPath("init-b"), "slot b", 0755);
         writeFile(bootPath("init.slot"), "a");
       },
       false, {0, kAToB + completed("b"), "", ""}, "", kArranged, "link",
       "init-b", "b"},
      {"leftover_staging_link",
       [] {
         arrangeA();
         makeSymlink("init-a", bootPath(".init-link-tmp"));
       },
       false, {0, kAToB + completed("b"), "", ""}, "", kArranged, "link",
       "init-b", "b"},
      {"leftover_staging_file",
       [] {
         arrangeA();
         writeFile(bootPath(".init-link-tmp"), "junk");
       },
       false, {0, kAToB + completed("b"), "", ""}, "", kArranged, "link",
       "init-b", "b"},
      {"leftover_staging_empty_dir",
       [] {
         arrangeA();
         makeDir(bootPath(".init-link-tmp"));
       },
       false, {0, kAToB + completed("b"), "", ""}, "", kArranged, "link",
       "init-b", "b"},
      // A directory at the link cannot be read as a link, so the record
      // names the active slot; the swap then refuses to replace it.
      {"directory_at_link",
       [] {
         writeFile(bootPath("init-a"), "slot a", 0755);
         writeFile(bootPath("init-b"), "slot b", 0755);
         makeDir(bootPath("init"));
         writeFile(bootPath("init.slot"), "a");
       },
       false,
       {1, kAToB,
        swapFailed("failed to activate symlink: rename "
                   "/usr/orvanta/boot/.init-link-tmp /usr/orvanta/boot/init: "
                   "file exists"),
        ""},
       "", kArranged, "dir", "", "a"},
      {"staging_name_is_full_dir",
       [] {
         arrangeA();
         makeDir(bootPath(".init-link-tmp"));
         writeFile(bootPath(".init-link-tmp/keep"), "x");
       },
       false,
       {1, kAToB,
        swapFailed("failed to create temp symlink: symlink init-b "
                   "/usr/orvanta/boot/.init-link-tmp: file exists"),
        ""},
       "", {".init-link-tmp", "init", "init-a", "init-b", "init.slot"}, "link",
       "init-a", "a"},
      {"read_only_directory",
       [] {
         arrangeA();
         remountBootReadOnly();
       },
       false,
       {1, kAToB,
        swapFailed("failed to create temp symlink: symlink init-b "
                   "/usr/orvanta/boot/.init-link-tmp: read-only file system"),
        ""},
       "", kArranged, "link", "init-a", "a"},
      {"unprivileged_user", arrangeA, true,
       {1, kAToB,
        swapFailed("failed to create temp symlink: symlink init-b "
                   "/usr/orvanta/boot/.init-link-tmp: permission denied"),
        ""},
       "", kArranged, "link", "init-a", "a"},
      // The switch stands even when the record cannot follow it.
      {"record_write_fails",
       [] {
         arrangeA();
         makeDir(bootPath("init.slot.tmp"));
       },
       false,
       {0, kAToB + completed("b"),
        "WARNING: failed to update slot file: open "
        "/usr/orvanta/boot/init.slot.tmp: is a directory\n",
        ""},
       kAToB +
           "WARNING: failed to update slot file: open "
           "/usr/orvanta/boot/init.slot.tmp: is a directory\n" +
           completed("b"),
       {"init", "init-a", "init-b", "init.slot", "init.slot.tmp"}, "link",
       "init-b", "a"},
  };
}

class Rollback
    : public BootDir,
      public ::testing::WithParamInterface<std::tuple<RollbackCase, bool>> {};

TEST_P(Rollback, DialogueAndDirectoryAfterwards) {
  const auto& [c, merge] = GetParam();
  c.prepare();
  ASSERT_FALSE(HasFailure());

  RunOptions options;
  options.unprivileged = c.unprivileged;
  options.mergeOutput = merge;
  RunResult expected = c.expected;
  if (merge) {
    expected.out = c.merged.empty() ? c.expected.out + c.expected.err : c.merged;
    expected.err = "";
  }
  EXPECT_EQ(run({"-rollback"}, options), expected);

  EXPECT_EQ(listDir(kBootDir), c.entries);
  EXPECT_EQ(kindOf(bootPath("init")), c.initKind);
  if (c.initKind == "link") {
    EXPECT_EQ(readLinkText(bootPath("init")), c.linkText);
  }
  EXPECT_EQ(readFile(bootPath("init.slot")), c.record);
  EXPECT_EQ(readFile(bootPath("init-a")), "slot a");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rollback,
    ::testing::Combine(::testing::ValuesIn(rollbackCases()),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<RollbackCase, bool>>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) ? "_merged" : "");
    });

using RollbackTwice = BootDir;

TEST_F(RollbackTwice, ReturnsToTheFirstSlot) {
  arrangeA();
  changeMode(bootPath("init.slot"), 0600);
  EXPECT_EQ(run({"-rollback"}), (RunResult{0, kAToB + completed("b"), "", ""}));
  EXPECT_EQ(run({"-rollback"}),
            (RunResult{0,
                       kHeading + "Active slot:    b\nRollback to:    a\n" +
                           completed("a"),
                       "", ""}));
  EXPECT_EQ(readLinkText(bootPath("init")), "init-a");
  EXPECT_EQ(readFile(bootPath("init.slot")), "a");
  // A new record replaces the old file rather than rewriting it in place.
  EXPECT_EQ(modeOf(bootPath("init.slot")), 0644);
  EXPECT_EQ(listDir(kBootDir), kArranged);
}

}  // namespace
}  // namespace e2e
