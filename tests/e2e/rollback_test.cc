// SPDX-License-Identifier: GPL-2.0-or-later
// Rollback seen from outside: its dialogue, the link and record it leaves,
// and how each failure reads on the console and leaves the directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/action_case.h"
#include "support/boot_snapshot.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

// Slot a is active and the record is in place. The two contents differ, so a snapshot shows if a
// slot was changed or mixed up with the other.
void arrangeA() { arrangeSlots("a", "slot a", "slot b"); }

// Slot a's and slot b's own content, with B the entry at init-b.
BootSnapshot arrangedWith(std::string_view active,
                          const BootEntry& b = fileEntry("slot b", 0755),
                          std::string_view record = "") {
  // RECORD is passed only where record and link disagree: arrangedWith("b", ..., "a") is a
  // directory whose link is at b while init.slot still says a.
  return arranged(active, fileEntry("slot a", 0755), b, record);
}

// Only an executable file can boot: anything else at the target counts as
// missing, and nothing changes.
RunResult targetMissing() {
  // The title alone is printed, so the target is checked before the heading that announces the
  // switch. The message names init-b, so a case using this must start with a active.
  return {.exitCode = 1,
          .out = kRollbackTitle,
          .err = error("rollback binary not found: /usr/orvanta/boot/init-b")};
}

// The heading is out but the closing line is not: the failure comes after the target check. REASON
// is the step that failed, with its system error.
RunResult swapFailed(std::string_view reason) {
  return {.exitCode = 1,
          .out = rollbackHeading("a", "b"),
          .err = error("failed to swap symlink: " + std::string(reason))};
}

std::vector<ActionCase> rollbackCases() {
  const RunResult aToB{.exitCode = 0, .out = rolledBack("a", "b")};
  return {
      {.name = "a_to_b",
       .prepare = arrangeA,
       .expected = aToB,
       .after = arrangedWith("b")},
      {.name = "b_to_a",
       .prepare = [] { arrangeSlots("b", "slot a", "slot b"); },
       .expected = {.exitCode = 0, .out = rolledBack("b", "a")},
       .after = arrangedWith("a")},
      {.name = "no_link_uses_record",
       .prepare =
           [] {
             // No init entry is made, so the record alone names a as active, and the rollback has
             // to create the link rather than replace one.
             putFile(bootPath("init-a"), "slot a", 0755);
             putFile(bootPath("init-b"), "slot b", 0755);
             putFile(bootPath("init.slot"), "a");
           },
       .expected = aToB,
       .after = arrangedWith("b")},
      {.name = "target_link_to_executable_elsewhere",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-b"));
             // Mode 0700 on the file behind the link is enough. The entry at init-b must still be
             // the same link afterwards: rollback follows it to check the target but does not
             // rewrite it.
             putFile(scratchPath("init-b"), "slot b", 0700);
             makeLink(scratchPath("init-b"), bootPath("init-b"));
           },
       .expected = aToB,
       .after = arrangedWith("b", linkEntry("/tmp/init-b"))},

      // --- The target cannot boot. ----------------------------------------
      {.name = "target_missing",
       .prepare =
           [] {
             // Built by hand rather than with arrangeA, as init-b must not exist.
             putFile(bootPath("init-a"), "slot a", 0755);
             makeLink("init-a", bootPath("init"));
             putFile(bootPath("init.slot"), "a");
           },
       .expected = targetMissing()},
      {.name = "target_dangling_link",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-b"));
             makeLink("/nowhere/init-b", bootPath("init-b"));
           },
       .expected = targetMissing()},
      {.name = "target_is_directory",
       .prepare =
           [] {
             putFile(bootPath("init-a"), "slot a", 0755);
             // A directory has execute bits too, so a check of the mode alone would accept it.
             makeDir(bootPath("init-b"));
             makeLink("init-a", bootPath("init"));
             putFile(bootPath("init.slot"), "a");
           },
       .expected = targetMissing()},
      {.name = "target_not_executable",
       .prepare =
           [] {
             arrangeA();
             // Content and type stay right, leaving the missing execute bits as the only reason to
             // refuse.
             changeMode(bootPath("init-b"), 0644);
           },
       .expected = targetMissing()},
      {.name = "target_link_to_directory",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-b"));
             makeDir(scratchPath("elsewhere"));
             makeLink(scratchPath("elsewhere"), bootPath("init-b"));
           },
       .expected = targetMissing()},
      {.name = "target_link_loop",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-b"));
             // A link to itself cannot be resolved, and this too is reported as a target that was
             // not found, not as a loop.
             makeLink("init-b", bootPath("init-b"));
           },
       .expected = targetMissing()},

      // --- What an interrupted swap left at the staging name. -------------
      {.name = "leftover_staging_link",
       .prepare =
           [] {
             arrangeA();
             // The leftover points at init-a, the wrong way for this switch to b, so reusing it
             // would leave a active.
             makeLink("init-a", bootPath(".init-link-tmp"));
           },
       .expected = aToB,
       .after = arrangedWith("b")},
      {.name = "leftover_staging_file",
       .prepare =
           [] {
             arrangeA();
             putFile(bootPath(".init-link-tmp"), "junk");
           },
       .expected = aToB,
       .after = arrangedWith("b")},
      {.name = "leftover_staging_empty_dir",
       .prepare =
           [] {
             arrangeA();
             // An empty directory can be removed like a file; staging_name_is_full_dir below is
             // the counterpart that cannot.
             makeDir(bootPath(".init-link-tmp"));
           },
       .expected = aToB,
       .after = arrangedWith("b")},

      // --- The link cannot be swapped: nothing changes. -------------------
      // A directory at the link cannot be read as a link, so the record
      // names the active slot; the swap then refuses to replace it.
      {.name = "directory_at_link",
       .prepare =
           [] {
             putFile(bootPath("init-a"), "slot a", 0755);
             putFile(bootPath("init-b"), "slot b", 0755);
             makeDir(bootPath("init"));
             putFile(bootPath("init.slot"), "a");
           },
       .expected = swapFailed("failed to activate symlink: rename "
                              "/usr/orvanta/boot/.init-link-tmp "
                              "/usr/orvanta/boot/init: file exists")},
      {.name = "staging_name_is_full_dir",
       .prepare =
           [] {
             arrangeA();
             makeDir(bootPath(".init-link-tmp"));
             // The file inside keeps the directory from being removed, so the staging name stays
             // taken and symlink fails.
             putFile(bootPath(".init-link-tmp/keep"), "x");
           },
       .expected = swapFailed("failed to create temp symlink: symlink init-b "
                              "/usr/orvanta/boot/.init-link-tmp: file exists")},
      {.name = "read_only_directory",
       .prepare =
           [] {
             arrangeA();
             // Comes last because the slots, link and record must be written first.
             remountBootReadOnly();
           },
       .expected = swapFailed("failed to create temp symlink: symlink init-b "
                              "/usr/orvanta/boot/.init-link-tmp: read-only "
                              "file system")},
      {.name = "no_free_inodes",
       .prepare =
           [] {
             arrangeA();
             // The limit is exactly used up: the directory itself, init-a, init-b, init and
             // init.slot make five inodes, which leaves none for the staging link. Another entry
             // in arrangeA would need a higher limit.
             remountBoot("nr_inodes=5");
           },
       .expected = swapFailed("failed to create temp symlink: symlink init-b "
                              "/usr/orvanta/boot/.init-link-tmp: no space "
                              "left on device")},
      {.name = "unprivileged_user",
       .prepare = arrangeA,
       .expected = swapFailed("failed to create temp symlink: symlink init-b "
                              "/usr/orvanta/boot/.init-link-tmp: permission "
                              "denied"),
       .unprivileged = true},

      // --- The switch stands even when the record cannot follow it. -------
      {.name = "record_write_fails",
       .prepare =
           [] {
             arrangeA();
             // The record is written by way of init.slot.tmp, so a directory of that name blocks
             // it after the link has moved. The exit code stays 0, and the merged text places the
             // warning between the heading and the closing line.
             makeDir(bootPath("init.slot.tmp"));
           },
       .expected = {.exitCode = 0,
                    .out = rolledBack("a", "b"),
                    .err = recordWarning("open "
                                         "/usr/orvanta/boot/init.slot.tmp: is "
                                         "a directory")},
       .merged = rollbackHeading("a", "b") +
                 recordWarning(
                     "open /usr/orvanta/boot/init.slot.tmp: is a directory") +
                 rollbackDone("b"),
       .after = [] {
         // The lambda is called on the spot to build the snapshot. Link b with record a is the
         // mismatch left behind; a later run that can read the link goes by the link.
         BootSnapshot s = arrangedWith("b", fileEntry("slot b", 0755), "a");
         s.emplace("init.slot.tmp", dirEntry(0755));
         return s;
       }()},
      // The link needs no data page; the record does.
      {.name = "full_disk",
       .prepare =
           [] {
             arrangeA();
             fillBootDir();
           },
       .expected = {.exitCode = 0,
                    .out = rolledBack("a", "b"),
                    .err = recordWarning("write "
                                         "/usr/orvanta/boot/init.slot.tmp: no "
                                         "space left on device")},
       .merged = rollbackHeading("a", "b") +
                 recordWarning("write /usr/orvanta/boot/init.slot.tmp: no "
                               "space left on device") +
                 rollbackDone("b"),
       .after = [] {
         BootSnapshot s = arrangedWith("b", fileEntry("slot b", 0755), "a");
         // Creating the temporary file succeeds and only the write fails, so an empty
         // init.slot.tmp remains.
         s.emplace("init.slot.tmp", fileEntry("", 0644));
         return s;
       }()},
      // With the link readable, a record full of garbage is simply replaced.
      {.name = "repairs_garbage_record",
       .prepare =
           [] {
             arrangeA();
             std::string garbage;
             // 167 is odd, so i * 167 % 256 takes each byte value once in 256 steps (0, 167, 78,
             // ...): the 6000 bytes include NUL and invalid UTF-8, and are the same on each run.
             // The largest product, 5999 * 167 = 1001833, fits an int.
             for (int i = 0; i < 6000; ++i) {
               garbage += static_cast<char>(i * 167 % 256);
             }
             putFile(bootPath("init.slot"), garbage);
           },
       .expected = aToB,
       .after = arrangedWith("b")},
  };
}

INSTANTIATE_TEST_SUITE_P(Rollback, ActionRun,
                         ::testing::ValuesIn(apartAndMerged(rollbackCases(),
                                                            {"-rollback"})),
                         runName);

using RollbackTwice = BootDir;

// Two runs share one directory, so the second starts from the link and record the first one wrote
// and must go back from b to a.
TEST_F(RollbackTwice, ReturnsToTheFirstSlot) {
  arrangeA();
  // A mode other than 0644 marks the original record, so the final snapshot can tell the two files
  // apart.
  changeMode(bootPath("init.slot"), 0600);
  EXPECT_EQ(run({"-rollback"}),
            (RunResult{.exitCode = 0, .out = rolledBack("a", "b")}));
  EXPECT_EQ(run({"-rollback"}),
            (RunResult{.exitCode = 0, .out = rolledBack("b", "a")}));
  // A new record replaces the old file rather than rewriting it in place,
  // so it has the mode of a new record.
  EXPECT_EQ(snapshotBoot(), arrangedWith("a"));
}

}  // namespace
}  // namespace e2e
