// SPDX-License-Identifier: GPL-2.0-or-later
// Setup seen from outside: how a plain or linked init becomes two slots and
// a live link, how an arranged directory is recognised, and what every
// failure prints and leaves in the boot directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/action_case.h"
#include "support/boot_snapshot.h"
#include "support/builds.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/sandbox.h"

namespace e2e {
namespace {

using namespace support;

// Shared by the 256-link chain and the loop: a loop is not reported as such but as too many links.
const std::string kTooManyLinks =
    "failed to resolve symlink: EvalSymlinks: too many links";

// What a successful setup from CONTENT leaves, with slots of SLOT_MODE,
// beside the entries of OTHERS, which it does not touch.
BootSnapshot setUpFrom(std::string_view content, mode_t slotMode,
                       BootSnapshot others = {}) {
  // merge keeps the entry already in OTHERS when a name occurs in both, so OTHERS must not name
  // init, init-a, init-b or init.slot. Both slots are copies of one source, and slot a becomes the
  // active one.
  others.merge(arranged("a", fileEntry(content, slotMode),
                        fileEntry(content, slotMode)));
  return others;
}

// What interrupted runs leave: staging copies (which go) beside entries
// that only look like them (which stay).
void putLeftovers() {
  // This file and the next two go: they are regular files whose names end in digits alone. Content
  // and mode do not matter, whether the copy is partial or complete, and leading zeros or ten
  // digits still count as a number.
  putFile(bootPath(".init-tmp-1"), "partial", 0600);
  putFile(bootPath(".init-tmp-4294967295"), "complete", 0755);
  putFile(bootPath(".init-tmp-007"), "old", 0600);
  // From here on the entries stay: a directory and a link despite their numbered names, and two
  // files whose ending is empty or has a letter after the digit.
  makeDir(bootPath(".init-tmp-12"));
  makeLink("init", bootPath(".init-tmp-34"));
  putFile(bootPath(".init-tmp-"), "no number", 0600);
  putFile(bootPath(".init-tmp-5x"), "not a number", 0600);
}
// Mirrors the last four entries of putLeftovers; the two have to change together.
const BootSnapshot kLeftoversKept = {
    {".init-tmp-", fileEntry("no number", 0600)},
    {".init-tmp-12", dirEntry(0755)},
    {".init-tmp-34", linkEntry("init")},
    {".init-tmp-5x", fileEntry("not a number", 0600)}};

// The live link followed by COUNT more links in the scratch directory,
// ending at a file: COUNT + 1 links to follow in all.
void linkChain(int count) {
  makeDir(scratchPath("chain"));
  putFile(scratchPath("chain/target"), kCurrentInit, 0755);
  // With COUNT 254, l1 points at l2 and so on up to l254, which points at target; init in front
  // makes 255. COUNT must be at least 1, or init would point at an l1 that does not exist.
  for (int i = 1; i <= count; ++i) {
    std::string next = i == count ? "target" : "l" + std::to_string(i + 1);
    // The link texts are bare names, so they resolve from the chain directory, not from the boot
    // directory where the walk began.
    makeLink(next, scratchPath("chain/l" + std::to_string(i)));
  }
  // Linux itself gives up after 40 links in one lookup, so the case of 255 can succeed only if the
  // tool follows the links one by one.
  makeLink(scratchPath("chain/l1"), bootPath("init"));
}

std::vector<ActionCase> setupCases() {
  // The output marks the stage a run reached: the heading alone means the source was not found,
  // plainStart that it was known, and plainDone that slots, link and record were finished.
  const std::string plainStart =
      kSetupHeading + setupSource("/usr/orvanta/boot/init");
  const std::string plainDone = plainStart + kSlotsCreated + kSetupDone;
  // Slot modes are the source mode with 0111 added: 0644 gives 0755, 0600 gives 0711, 0640 gives
  // 0751, and 04750 gives 04751, so the set-user-ID bit is kept. In the failing cases the N in
  // .init-tmp-N takes the place of the staging copy's number.
  return {
      // --- A plain init: the slots take its mode plus execute bits. -------
      {.name = "plain_0644",
       .prepare = [] { putFile(bootPath("init"), kCurrentInit, 0644); },
       .expected = {.exitCode = 0, .out = plainDone},
       .after = setUpFrom(kCurrentInit, 0755)},
      {.name = "plain_0600",
       .prepare = [] { putFile(bootPath("init"), kCurrentInit, 0600); },
       .expected = {.exitCode = 0, .out = plainDone},
       .after = setUpFrom(kCurrentInit, 0711)},
      {.name = "plain_04750_with_stale_record",
       .prepare =
           [] {
             putFile(bootPath("init"), kCurrentInit, 04750);
             // With a plain init this record has no say: slot a becomes active and the record is
             // replaced.
             putFile(bootPath("init.slot"), "b");
           },
       .expected = {.exitCode = 0, .out = plainDone},
       .after = setUpFrom(kCurrentInit, 04751)},

      // Copies left by interrupted runs go; other entries of such names stay.
      {.name = "leftover_staging_copies_cleared",
       .prepare =
           [] {
             putFile(bootPath("init"), kCurrentInit, 0644);
             putLeftovers();
           },
       .expected = {.exitCode = 0, .out = plainDone},
       .after = setUpFrom(kCurrentInit, 0755, kLeftoversKept)},

      // --- A linked init: the source is the link's final target. ----------
      {.name = "absolute_link_elsewhere",
       .prepare =
           [] {
             makeDir(scratchPath("firmware"));
             // Lies outside the boot directory, so the snapshot does not cover it; only its
             // content and its mode, 0700 turned into 0711, reach the slots.
             putFile(scratchPath("firmware/init"), kCurrentInit, 0700);
             makeLink("/tmp/firmware/init", bootPath("init"));
           },
       .expected = {.exitCode = 0,
                    .out = kSetupHeading + setupSource("/tmp/firmware/init") +
                           kSlotsCreated + kSetupDone},
       .after = setUpFrom(kCurrentInit, 0711)},
      // Relative texts from each link's own directory, ".", "..", a doubled
      // slash and a link in the middle of a path.
      {.name = "relative_chain_with_dots",
       .prepare =
           [] {
             // The text links/../hop passes through this directory, so it has to exist for the
             // path to resolve.
             makeDir(bootPath("links"));
             makeLink("./links/../hop", bootPath("init"));
             // Read from /usr/orvanta/boot, the three .. lead to /, then come tmp and fw. fw is
             // itself a link to releases/v2, so the walk ends at /tmp/releases/v2/init, the path
             // the source line must show.
             makeLink("../../..//tmp/./fw/init", bootPath("hop"));
             makeDir(scratchPath("releases"));
             makeDir(scratchPath("releases/v2"));
             putFile(scratchPath("releases/v2/init"), kCurrentInit, 0644);
             makeLink("releases/v2", scratchPath("fw"));
           },
       .expected = {.exitCode = 0,
                    .out = kSetupHeading +
                           setupSource("/tmp/releases/v2/init") +
                           kSlotsCreated + kSetupDone},
       .after = setUpFrom(kCurrentInit, 0755,
                          {{"hop", linkEntry("../../..//tmp/./fw/init")},
                           {"links", dirEntry(0755)}})},
      {.name = "chain_of_255_links",
       .prepare = [] { linkChain(254); },
       .expected = {.exitCode = 0,
                    .out = kSetupHeading + setupSource("/tmp/chain/target") +
                           kSlotsCreated + kSetupDone},
       .after = setUpFrom(kCurrentInit, 0755)},
      {.name = "chain_of_256_links",
       .prepare = [] { linkChain(255); },
       .expected = {.exitCode = 1,
                    .out = kSetupHeading,
                    .err = error(kTooManyLinks)}},
      {.name = "link_loop",
       .prepare =
           [] {
             makeLink("loop1", bootPath("init"));
             makeLink("loop2", bootPath("loop1"));
             // Closes the cycle: init leads to loop1, loop1 to loop2 and loop2 back to loop1. init
             // itself is only the way in.
             makeLink("./loop1", bootPath("loop2"));
           },
       .expected = {.exitCode = 1,
                    .out = kSetupHeading,
                    .err = error(kTooManyLinks)}},
      // Not arranged while a slot is missing: the slot the link names is the
      // source, copied onto itself where it is slot a.
      {.name = "link_to_b_without_a",
       .prepare =
           [] {
             putFile(bootPath("init-b"), kCurrentInit, 0700);
             // The link names b, yet setup ends with a active: both slots are made from init-b and
             // the link is pointed at init-a. init-b is rewritten too, so its mode goes from 0700
             // to 0711.
             makeLink("init-b", bootPath("init"));
           },
       .expected = {.exitCode = 0,
                    .out = kSetupHeading +
                           setupSource("/usr/orvanta/boot/init-b") +
                           kSlotsCreated + kSetupDone},
       .after = setUpFrom(kCurrentInit, 0711)},
      {.name = "link_to_a_without_b",
       .prepare =
           [] {
             // The copy is completed under a staging name and then renamed over init-a, so the
             // source is not truncated while it is being read. Its mode becomes 0751.
             putFile(bootPath("init-a"), kCurrentInit, 0640);
             makeLink("init-a", bootPath("init"));
           },
       .expected = {.exitCode = 0,
                    .out = kSetupHeading +
                           setupSource("/usr/orvanta/boot/init-a") +
                           kSlotsCreated + kSetupDone},
       .after = setUpFrom(kCurrentInit, 0751)},

      // --- Already arranged: only the record follows the link. ------------
      {.name = "arranged_b_active_record_a",
       .prepare =
           [] {
             // Different contents show that the slots are not copied again, and b as the active
             // slot shows that setup does not reset an arranged directory to a.
             arrangeSlots("b", "slot a", "slot b");
             putFile(bootPath("init.slot"), "a");
           },
       .expected = {.exitCode = 0, .out = kSetupHeading + kAlreadyArranged},
       .after = arranged("b", fileEntry("slot a", 0755),
                         fileEntry("slot b", 0755))},
      {.name = "arranged_record_unwritable",
       .prepare =
           [] {
             arrangeSlots("b", "slot a", "slot b");
             // Setup treats an unwritable record as an error and exits 1, where rollback prints a
             // warning and exits 0.
             makeDir(bootPath("init.slot.tmp"));
           },
       .expected = {.exitCode = 1,
                    .out = kSetupHeading + kAlreadyArranged,
                    .err = error("open /usr/orvanta/boot/init.slot.tmp: is a "
                                 "directory")}},

      // --- Failures before any slot is written change nothing. ------------
      {.name = "no_init",
       .prepare = [] { putFile(bootPath("init.slot"), "b"); },
       .expected = {.exitCode = 1,
                    .out = kSetupHeading,
                    .err = error("init not found at /usr/orvanta/boot/init: "
                                 "lstat /usr/orvanta/boot/init: no such file "
                                 "or directory")}},
      {.name = "link_to_missing_a",
       .prepare =
           [] {
             // This slot is intact but is not used in place of the one the link names.
             putFile(bootPath("init-b"), kCurrentInit, 0755);
             makeLink("init-a", bootPath("init"));
           },
       .expected = {.exitCode = 1,
                    .out = kSetupHeading,
                    .err = error("failed to resolve symlink: lstat "
                                 "/usr/orvanta/boot/init-a: no such file or "
                                 "directory")}},
      {.name = "init_is_directory",
       .prepare = [] { makeDir(bootPath("init")); },
       .expected = {.exitCode = 1,
                    .out = plainStart + kCreatingSlotA,
                    .err = error("failed to create slot A: write "
                                 "/usr/orvanta/boot/.init-tmp-N: "
                                 "copy_file_range: is a directory")}},
      {.name = "slot_a_is_directory",
       .prepare =
           [] {
             putFile(bootPath("init"), kCurrentInit, 0755);
             // The copy itself succeeds and the rename onto the directory fails, hence a different
             // message from init_is_directory, where the copy is what fails.
             makeDir(bootPath("init-a"));
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kCreatingSlotA,
                    .err = error("failed to create slot A: rename "
                                 "/usr/orvanta/boot/.init-tmp-N "
                                 "/usr/orvanta/boot/init-a: file exists")}},
      {.name = "no_space_for_slot_a",
       .prepare =
           [] {
             putFile(bootPath("init"), pattern(200000), 0755);
             // 256k is 262144 bytes. init takes 200000 of them, which leaves about 62000, too
             // little for even the first copy. The limit is set after init is written.
             remountBoot("size=256k");
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kCreatingSlotA,
                    .err = error("failed to create slot A: write "
                                 "/usr/orvanta/boot/.init-tmp-N: "
                                 "copy_file_range: no space left on device")}},
      {.name = "read_only",
       .prepare =
           [] {
             putFile(bootPath("init"), kCurrentInit, 0755);
             // Has to follow the write of init, which would fail on a read-only mount.
             remountBootReadOnly();
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kCreatingSlotA,
                    .err = error("failed to create slot A: open "
                                 "/usr/orvanta/boot/.init-tmp-N: read-only "
                                 "file system")}},
      {.name = "unprivileged_user",
       .prepare = [] { putFile(bootPath("init"), kCurrentInit, 0755); },
       .expected = {.exitCode = 1,
                    .out = plainStart + kCreatingSlotA,
                    .err = error("failed to create slot A: open "
                                 "/usr/orvanta/boot/.init-tmp-N: permission "
                                 "denied")},
       .unprivileged = true},

      // --- Later failures keep what was already written, and init. --------
      {.name = "no_space_for_slot_b",
       .prepare =
           [] {
             putFile(bootPath("init"), pattern(100000), 0644);
             // Two files of 100000 bytes fit in 262144 and a third does not, so init and slot a
             // are there when slot b fails. The expected entries hold no staging file: the partial
             // copy must be gone.
             remountBoot("size=256k");
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kCreatingSlotA + "✓\n" +
                           kCreatingSlotB,
                    .err = error("failed to create slot B: write "
                                 "/usr/orvanta/boot/.init-tmp-N: "
                                 "copy_file_range: no space left on device")},
       .after = BootSnapshot{{"init", fileEntry(pattern(100000), 0644)},
                             {"init-a", fileEntry(pattern(100000), 0755)}}},
      {.name = "staging_link_name_is_full_dir",
       .prepare =
           [] {
             putFile(bootPath("init"), kCurrentInit, 0644);
             makeDir(bootPath(".init-link-tmp"));
             // This file is what keeps the directory from being removed. Both slots are complete
             // by then, and init is still the plain file, because the link is made only after
             // them.
             putFile(bootPath(".init-link-tmp/keep"), "x");
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kSlotsCreated,
                    .err = error("failed to create symlink: failed to create "
                                 "temp symlink: symlink init-a "
                                 "/usr/orvanta/boot/.init-link-tmp: file "
                                 "exists")},
       .after = BootSnapshot{{".init-link-tmp", dirEntry(0755, {"keep"})},
                             {"init", fileEntry(kCurrentInit, 0644)},
                             {"init-a", fileEntry(kCurrentInit, 0755)},
                             {"init-b", fileEntry(kCurrentInit, 0755)}}},
      // In a sticky directory another user may add the slots but not
      // replace root's init.
      {.name = "sticky_dir_refuses_replacing_init",
       .prepare =
           [] {
             // In a sticky directory an entry can be replaced only by its owner, the directory's
             // owner or root. The open mode lets the user create the slots and the staging link,
             // but the rename over init is refused. The staging link is absent from the expected
             // entries, so it has to be removed after the refusal.
             setBootDirMode(01777);
             putFile(bootPath("init"), kCurrentInit, 0644);
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kSlotsCreated,
                    .err = error("failed to create symlink: failed to "
                                 "activate symlink: rename "
                                 "/usr/orvanta/boot/.init-link-tmp "
                                 "/usr/orvanta/boot/init: operation not "
                                 "permitted")},
       .after = BootSnapshot{{"init", fileEntry(kCurrentInit, 0644)},
                             {"init-a", fileEntry(kCurrentInit, 0755)},
                             {"init-b", fileEntry(kCurrentInit, 0755)}},
       .unprivileged = true},
      {.name = "record_unwritable",
       .prepare =
           [] {
             putFile(bootPath("init"), kCurrentInit, 0644);
             // The record is the last step, so the link already points at init-a and the old
             // content lives on in the slots alone. The exit code is still 1, and no init.slot
             // exists.
             makeDir(bootPath("init.slot.tmp"));
           },
       .expected = {.exitCode = 1,
                    .out = plainStart + kSlotsCreated,
                    .err = error("open /usr/orvanta/boot/init.slot.tmp: is a "
                                 "directory")},
       .after = BootSnapshot{{"init", linkEntry("init-a")},
                             {"init-a", fileEntry(kCurrentInit, 0755)},
                             {"init-b", fileEntry(kCurrentInit, 0755)},
                             {"init.slot.tmp", dirEntry(0755)}}},
  };
}

// ActionRun is also instantiated with the prefixes Rollback and RollbackResolution; GoogleTest
// needs the prefixes of one suite to differ within a program.
INSTANTIATE_TEST_SUITE_P(Setup, ActionRun,
                         ::testing::ValuesIn(apartAndMerged(setupCases(),
                                                            {"-setup"})),
                         runName);

}  // namespace
}  // namespace e2e
