// SPDX-License-Identifier: GPL-2.0-or-later
// slotflip-guard confirm, adopt and status, run on the device: a
// confirmation only ever records the build that is running and that the
// live link names, and a second one writes nothing.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guard_device.h"
#include "support/boot_snapshot.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

using GuardConfirm = GuardDevice;

// Each row boots v2, on trial in slot b, under a condition in which the confirm must refuse. It
// then checks three things: the exact message, the exit status as the init's shell saw it, and the
// state left on the medium.
TEST_F(GuardConfirm, OnlyWhatRunsAndTheLinkNamesIsConfirmed) {
  struct Row {
    std::string what;
    std::string init;     // what the kernel starts; the guard when empty
    std::string asInit;   // what the new build does as init
    std::string err;
  };
  // The first row starts slot b's program directly. The others boot through the guard and change
  // the link, the slot or the mount just before they confirm. The rewrite takes two updates
  // because one goes to the slot that is not live and moves the link there: from b the first fills
  // a, and the second fills b again and brings the link back. After one update alone the link
  // would name slot a, as in the row before.
  const std::vector<Row> rows = {
      {"a boot past the guard", "/usr/orvanta/boot/init-b", kConfirms.data(),
       "slotflip-guard: this boot did not start through slotflip-guard; nothing confirmed\n"},
      {"the link switched since boot", "",
       "/usr/sbin/slotflip -rollback >/dev/null\n" + std::string(kConfirms),
       "slotflip-guard: the live link names slot a, but this boot started slot b; nothing "
       "confirmed\n"},
      {"the slot rewritten since boot", "",
       "/usr/sbin/slotflip -update /usr/sbin/slotflip >/dev/null\n"
       "/usr/sbin/slotflip -update /usr/sbin/slotflip-guard >/dev/null\n" +
           std::string(kConfirms),
       "slotflip-guard: slot b holds another build than the one this boot started; nothing "
       "confirmed\n"},
      {"the state cannot be written", "",
       "mount -o remount,bind,ro /usr/orvanta/boot\n" + std::string(kConfirms),
       "slotflip-guard: cannot record the confirmation: open "
       "/usr/orvanta/boot/guard.state.tmp: read-only file system\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row alters the link, a slot or the mount, so the next one needs a device of its own.
    freshDevice();
    arrangeAdopted("v1");
    // $? is the status of the last command in asInit, so every fragment has to end with the
    // confirm, newline included; a command added after it would hide its status.
    update("v2", row.asInit + "echo \"confirm exit status $?\"\n");
    DeviceBoot boot = bootDevice({.init = row.init});
    // The whole of stderr is compared, so the fragments' other commands must print nothing there.
    EXPECT_EQ(boot.run.err, row.err);
    EXPECT_NE(boot.run.out.find("confirm exit status 1\n"), std::string::npos) << boot.run.out;
    EXPECT_EQ(statusValue("confirmed_b"), "no");
  }
}

// The init confirms twice within one boot and prints the state file's inode and modification time
// after each. The time counts whole seconds and could match by chance, but a file renamed over the
// old one shows another inode even within the same second.
TEST_F(GuardConfirm, ASecondConfirmationWritesNothing) {
  arrangeAdopted("v1");
  update("v2",
         "/usr/sbin/slotflip-guard confirm\n"
         "stat -c %i:%Y /usr/orvanta/boot/guard.state\n"
         "/usr/sbin/slotflip-guard confirm\n"
         "stat -c %i:%Y /usr/orvanta/boot/guard.state\n");
  DeviceBoot boot = bootDevice();
  std::vector<std::string> lines;
  // Stepping past each newline means the last one adds no empty line: "ab\ncd\n" gives "ab" and
  // "cd", and the loop stops at 6, the size.
  for (size_t at = 0; at < boot.run.out.size();) {
    size_t end = boot.run.out.find('\n', at);
    lines.push_back(boot.run.out.substr(at, end - at));
    at = end + 1;
  }
  // The build's own "booted" line comes first, then confirm, stat, confirm, stat at 1 to 4. This
  // has to be an ASSERT, since the checks below index up to 4.
  ASSERT_EQ(lines.size(), 5u) << boot.run.out;
  EXPECT_TRUE(lines[1].starts_with("slotflip-guard: confirmed slot b (sha256:")) << lines[1];
  EXPECT_EQ(lines[3], "slotflip-guard: slot b is confirmed already");
  EXPECT_EQ(lines[2], lines[4]) << "the state file was replaced again";
  EXPECT_EQ(boot.run.err, "");
}

TEST_F(GuardConfirm, AdoptionConfirmsTheLinkedBuildOnlyOnce) {
  struct Row {
    std::string what;
    // A plain function pointer, so the lambdas capture nothing and can call only free helpers, not
    // the fixture's methods.
    void (*prepare)();
    // Only the start of the output, because an adoption goes on with a digest.
    std::string out;
    bool stateAfter;
  };
  const std::vector<Row> rows = {
      {"the live link still a plain program",
       [] { putFile(bootPath("init"), initBuild("v1", ""), 0755); },
       "slotflip-guard: the boot directory is not arranged yet (/usr/orvanta/boot/init is not a "
       "link); nothing adopted: run slotflip -setup, then slotflip-guard adopt\n",
       false},
      {"no arrangement yet", [] {},
       "slotflip-guard: no build to adopt (cannot read the live link: readlink "
       "/usr/orvanta/boot/init: no such file or directory); nothing adopted: the first boot "
       "through the guard is a trial, unless slotflip-guard adopt runs once the live link names "
       "a build\n",
       false},
      {"an arranged device", [] { arrangeSlots("b", "x", initBuild("v1", "")); },
       "slotflip-guard: adopted the build in slot b (sha256:", true},
      {"a guard with state of its own",
       [] {
         arrangeSlots("b", "x", initBuild("v1", ""));
         // A state of just this one line, with no confirmation in it, is enough for adopt to leave
         // everything as it is.
         putFile(bootPath("guard.state"), "slotflip-guard state 1\n");
       },
       "slotflip-guard: the guard keeps its state already; nothing adopted\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Only the boot directory is made anew. No device root is needed, as nothing boots here and
    // adopt runs on the host.
    BootDir::TearDown();
    BootDir::SetUp();
    row.prepare();
    const BootSnapshot before = snapshotBoot();
    RunResult adopt = runProgram(guardPath(), {"adopt"});
    // Having nothing to adopt is not a failure: these rows exit with 0 too.
    EXPECT_EQ(adopt.exitCode, 0);
    EXPECT_TRUE(adopt.out.starts_with(row.out)) << adopt.out;
    EXPECT_EQ(exists(bootPath("guard.state")), row.stateAfter);
    // In the last row the state file exists beforehand, so its presence proves nothing; the
    // snapshot shows that adopt left it alone. The adopting row is exempt because it writes the
    // state.
    if (!row.out.starts_with("slotflip-guard: adopted")) {
      EXPECT_EQ(snapshotBoot(), before);
    }
  }
}

// What blocks the state's write is moved aside, as at boot, and the
// confirmation goes ahead; the init's own steps block the write after the
// guard's boot.
TEST_F(GuardConfirm, WhatBlocksTheirWriteIsMovedAside) {
  struct Row {
    std::string what;
    std::string blockThenConfirm;  // the init's steps
    // movedTo is a name within the boot directory, and movedKind is what kindOf must report there.
    std::string out, warning, movedTo, movedKind;
  };
  // The number is the first one free: with nothing in the way the directory goes to .1, and where
  // the second row has already made .1 the link goes to .2. Its kind must still be "link", so the
  // link itself is moved, not what it points to.
  const std::vector<Row> rows = {
      {"confirm, a directory at the staging name",
       "mkdir /usr/orvanta/boot/guard.state.tmp\n" + std::string(kConfirms),
       "slotflip-guard: confirmed slot b (sha256:",
       "slotflip-guard: WARNING: moved /usr/orvanta/boot/guard.state.tmp, a directory, aside to "
       "/usr/orvanta/boot/guard.state.tmp.unusable.1: it blocks the staging of the state\n",
       "guard.state.tmp.unusable.1", "dir"},
      {"confirm, a link to elsewhere at the staging name, a first name taken",
       "mkdir /usr/orvanta/boot/guard.state.tmp.unusable.1\n"
       "ln -s /tmp/elsewhere /usr/orvanta/boot/guard.state.tmp\n" + std::string(kConfirms),
       "slotflip-guard: confirmed slot b (sha256:",
       "slotflip-guard: WARNING: moved /usr/orvanta/boot/guard.state.tmp, a symbolic link, aside "
       "to /usr/orvanta/boot/guard.state.tmp.unusable.2: it blocks the staging of the state\n",
       "guard.state.tmp.unusable.2", "link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    update("v2", row.blockThenConfirm);
    const RunResult run = bootDevice().run;
    EXPECT_NE(run.out.find(row.out), std::string::npos) << run.out;
    EXPECT_EQ(run.err, row.warning);
    EXPECT_EQ(kindOf(bootPath(row.movedTo)), row.movedKind);
    EXPECT_EQ(kindOf(bootPath("guard.state")), "file");
    EXPECT_EQ(statusValue("confirmed_b"), "yes");
  }
}

// The build never confirms, so each boot uses up one of its 3 attempts. The count is taken before
// the build starts: the first boot leaves 2, and the status printed during the second shows 1.
TEST_F(GuardConfirm, StatusTellsAPersonWhatHappened) {
  arrangeAdopted("v1");
  update("v2", "/usr/sbin/slotflip-guard status\nexit 1\n");
  bootDevice();
  DeviceBoot second = bootDevice();
  const std::string& out = second.run.out;
  EXPECT_NE(out.find("\n=== slotflip-guard status ===\n"
                     "Booted:         slot b, trial\n"
                     "Live link:      slot b\n"
                     "Trial:          pending, 1 of 3 attempts left\n"
                     "Slot a:         confirmed, sha256:"),
            std::string::npos)
      << out;
  // Checked apart from the lines above because slot a's digest stands between them.
  EXPECT_NE(out.find("Slot b:         not confirmed\nLast fallback:  none\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace e2e
