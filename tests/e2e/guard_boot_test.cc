// SPDX-License-Identifier: GPL-2.0-or-later
// The built slotflip-guard as process 1 of a PID namespace, in a device root
// whose boot directory the built slotflip arranges: what it starts, what it
// writes, what it logs, and what it arms, boot after boot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guard_device.h"
#include "support/boot_snapshot.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace e2e {
namespace {

using namespace support;

using GuardBoot = GuardDevice;

// The first line a build prints as init, without its record.
std::string bootedLine(const DeviceBoot& boot) {
  const std::string& out = boot.run.out;
  const size_t at = out.find("booted ");
  if (at == std::string::npos) return "<nothing booted>";
  const std::string line = out.substr(at, out.find('\n', at) - at);
  return line.substr(0, line.find(" record="));
}

std::string recordKind(const DeviceBoot& boot) {
  const size_t at = boot.run.out.find("record=");
  if (at == std::string::npos) return "<no record>";
  return boot.run.out.substr(at + 7, boot.run.out.find(' ', at + 7) - at - 7);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST_F(GuardBoot, AnAdoptedBuildBootsConfirmedWithoutAWrite) {
  arrangeAdopted("v1");
  const BootSnapshot before = snapshotBoot();
  const struct stat stateBefore = [] {
    struct stat st {};
    stat(bootPath("guard.state").c_str(), &st);
    return st;
  }();
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(bootedLine(boot), "booted v1 pid=1");
  EXPECT_EQ(recordKind(boot), "confirmed");
  EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: slot a is confirmed already\n")) << boot.run.out;
  EXPECT_EQ(boot.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
  EXPECT_EQ(boot.panicSetting, "0\n");
  EXPECT_EQ(snapshotBoot(), before);
  struct stat stateAfter {};
  ASSERT_EQ(stat(bootPath("guard.state").c_str(), &stateAfter), 0);
  EXPECT_EQ(stateAfter.st_ino, stateBefore.st_ino);
  EXPECT_EQ(stateAfter.st_mtim.tv_nsec, stateBefore.st_mtim.tv_nsec);
}

TEST_F(GuardBoot, AGoodBuildIsTriedOnceThenBootsConfirmed) {
  arrangeAdopted("v1");
  update("v2", kConfirms);
  DeviceBoot trial = bootDevice();
  EXPECT_EQ(bootedLine(trial), "booted v2 pid=1");
  EXPECT_EQ(recordKind(trial), "trial");
  EXPECT_TRUE(contains(trial.run.out, "slotflip-guard: confirmed slot b (sha256:")) << trial.run.out;
  EXPECT_TRUE(contains(trial.kernelLog,
                       "<5>slotflip-guard: slot b: trial boot 1 of 3 of a build not yet confirmed\n"))
      << trial.kernelLog;
  EXPECT_EQ(trial.panicSetting, "10");
  EXPECT_EQ(statusValue("confirmed_b"), "yes");
  EXPECT_EQ(statusValue("trial_pending"), "no");

  const BootSnapshot confirmed = snapshotBoot();
  DeviceBoot next = bootDevice();
  EXPECT_EQ(recordKind(next), "confirmed");
  EXPECT_EQ(next.kernelLog, "<5>slotflip-guard: booting slot b, confirmed\n");
  EXPECT_EQ(snapshotBoot(), confirmed);
}

TEST_F(GuardBoot, ABuildThatNeverConfirmsFallsBackAfterItsAttempts) {
  arrangeAdopted("v1");
  update("v2", "exit 1\n");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    DeviceBoot trial = bootDevice();
    EXPECT_EQ(bootedLine(trial), "booted v2 pid=1") << "attempt " << attempt;
    EXPECT_TRUE(contains(trial.kernelLog, "slot b: trial boot " + std::to_string(attempt) +
                                              " of 3 of a build not yet confirmed"))
        << trial.kernelLog;
    EXPECT_EQ(statusValue("attempts_left"), std::to_string(3 - attempt));
  }
  DeviceBoot fallback = bootDevice();
  EXPECT_EQ(bootedLine(fallback), "booted v1 pid=1");
  EXPECT_EQ(recordKind(fallback), "fallback");
  EXPECT_TRUE(contains(fallback.kernelLog, "<3>slotflip-guard: falling back from slot b (sha256:"))
      << fallback.kernelLog;
  EXPECT_TRUE(contains(fallback.kernelLog,
                       ": 3 trial boots of slot b ended without confirmation\n"));
  EXPECT_EQ(readLinkText(bootPath("init")), "init-a");
  EXPECT_EQ(fileContent(bootPath("init.slot")), "a");
  EXPECT_EQ(statusValue("fallback_from"), "b");
  EXPECT_EQ(statusValue("fallback_to"), "a");
  EXPECT_EQ(statusValue("fallback_reason"), "3 trial boots ended without confirmation");
  EXPECT_EQ(statusValue("trial_pending"), "no");
  EXPECT_FALSE(exists(bootPath("guard.state.tmp")));

  // From then on the previous build boots as a confirmed one.
  const BootSnapshot after = snapshotBoot();
  DeviceBoot next = bootDevice();
  EXPECT_EQ(recordKind(next), "confirmed");
  EXPECT_EQ(snapshotBoot(), after);
}

TEST_F(GuardBoot, OnlyATrialBootMakesAPanicRestartTheMachine) {
  struct Row {
    std::string what, update, panicBefore, panicAfter, log;
  };
  // In order: each row's update starts a trial of a new build.
  const std::vector<Row> rows = {
      {"a confirmed boot changes nothing", "", "0\n", "0\n", "booting slot a, confirmed"},
      {"a trial makes a panic restart", "v2", "0\n", "10", "a kernel panic restarts the machine after 10 s"},
      {"a trial keeps the command line's panic=", "v3", "5\n", "5\n",
       "a kernel panic restarts the machine (panic=5)"},
  };
  arrangeAdopted("v1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.update.empty()) update(row.update, "exit 0\n");
    setPanicSetting(row.panicBefore);
    DeviceBoot boot = bootDevice();
    EXPECT_EQ(boot.panicSetting, row.panicAfter);
    EXPECT_TRUE(contains(boot.kernelLog, "<5>slotflip-guard: " + row.log + "\n")) << boot.kernelLog;
  }
}

TEST_F(GuardBoot, AReadOnlyBootDirectoryIsWrittenAndLeftReadOnly) {
  arrangeAdopted("v1");
  update("v2", kConfirms);
  remountBootReadOnly();
  DeviceBoot trial = bootDevice();
  EXPECT_EQ(recordKind(trial), "trial");
  // The build's own confirmation finds the file system read-only again.
  EXPECT_TRUE(contains(trial.run.err, "slotflip-guard: cannot record the confirmation: ")) << trial.run.err << trial.kernelLog;
  EXPECT_TRUE(contains(trial.run.err, "read-only file system")) << trial.run.err;
  EXPECT_EQ(statusValue("attempts_left"), "2");
  struct statvfs fs {};
  ASSERT_EQ(statvfs(kBootDir, &fs), 0);
  EXPECT_TRUE(fs.f_flag & ST_RDONLY);
}

TEST_F(GuardBoot, WhenAnAttemptCannotBeCountedTheConfirmedBuildStarts) {
  arrangeAdopted("v1");
  update("v2", kConfirms);
  // A directory where the state is renamed to makes every write fail.
  makeDir(bootPath("guard.state.tmp"));
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(bootedLine(boot), "booted v1 pid=1");
  EXPECT_EQ(recordKind(boot), "direct");
  EXPECT_TRUE(contains(boot.kernelLog,
                       "<3>slotflip-guard: cannot record this boot (open /usr/orvanta/boot/"
                       "guard.state.tmp: is a directory); starting slot a, confirmed, by its own "
                       "path for this boot only\n"))
      << boot.kernelLog;
  EXPECT_FALSE(contains(boot.kernelLog, "panic")) << "a boot it cannot count arms nothing";
  EXPECT_EQ(boot.panicSetting, "0\n");
  EXPECT_EQ(readLinkText(bootPath("init")), "init-b");
  // Started by its own path, it is not what the link names: no confirmation.
  EXPECT_EQ(boot.run.err, "slotflip-guard: the live link names slot b, but this boot "
                          "started slot a; nothing confirmed\n");
}

TEST_F(GuardBoot, WhatCannotStartIsPassedOverInOrder) {
  struct Row {
    std::string what;
    void (*breakIt)();
    std::string booted, log;
  };
  const std::vector<Row> rows = {
      {"no live link", [] { removeEntry(bootPath("init")); }, "booted v1 pid=1",
       "<3>slotflip-guard: the live link names no build to start (readlink "
       "/usr/orvanta/boot/init: no such file or directory); trying the slots, then /sbin/init\n"
       "<3>slotflip-guard: cannot start /usr/orvanta/boot/init: exec /usr/orvanta/boot/init: "
       "no such file or directory\n"},
      {"the linked slot holds no program the kernel can run",
       [] {
         putFile(bootPath("init-a"), "not a program", 0755);
         putFile(bootPath("init-b"), initBuild("v0", kConfirms), 0755);
       },
       "booted v0 pid=1",
       "<5>slotflip-guard: slot a: trial boot 1 of 3 of a build not yet confirmed\n"},
      {"no slot at all: the stock init",
       [] {
         removeEntry(bootPath("init-a"));
         removeEntry(bootPath("init-b"));
         putFile(devicePath("/sbin/init"), initBuild("stock", ""), 0755);
       },
       "booted stock pid=1",
       "<3>slotflip-guard: cannot start /usr/orvanta/boot/init: exec /usr/orvanta/boot/init: "
       "no such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    row.breakIt();
    DeviceBoot boot = bootDevice();
    EXPECT_EQ(bootedLine(boot), row.booted) << boot.run.out << boot.run.err;
    EXPECT_TRUE(contains(boot.kernelLog, row.log)) << boot.kernelLog;
  }
}

TEST_F(GuardBoot, ProcessOneNeverExitsEvenWhenNothingCanStart) {
  arrangeAdopted("v1");
  for (const char* name : {"init", "init-a", "init-b"}) removeEntry(bootPath(name));
  RunOptions briefly;
  briefly.timeout = std::chrono::seconds(3);
  DeviceBoot boot = bootDevice({.run = briefly});
  EXPECT_EQ(boot.run.abnormal, "timed out");
  EXPECT_TRUE(contains(boot.kernelLog,
                       "<3>slotflip-guard: cannot start /sbin/init: exec /sbin/init: no such file "
                       "or directory\n<3>slotflip-guard: no init could be started; waiting here, "
                       "as process 1 must not exit\n"))
      << boot.kernelLog;
}

TEST_F(GuardBoot, AnUnreadableStateCostsAttemptsAndIsReplaced) {
  arrangeAdopted("v1");
  putFile(bootPath("guard.state"), "slotflip-guard state 1\nconfirmed a 1 2 3 4 5\n");
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(recordKind(boot), "trial");
  EXPECT_TRUE(contains(boot.kernelLog,
                       "<4>slotflip-guard: guard state /usr/orvanta/boot/guard.state: line 2: "
                       "malformed confirmed build; every build counts as unconfirmed\n"))
      << boot.kernelLog;
  // The build confirms itself again, over the unreadable state.
  EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: confirmed slot a")) << boot.run.out;
  EXPECT_EQ(statusValue("confirmed_a"), "yes");
  EXPECT_EQ(statusValue("state_problem"), "");
}

TEST_F(GuardBoot, SettingsOutOfRangeAreRefusedInTheKernelLog) {
  arrangeAdopted("v1");
  update("v2", "exit 1\n");
  configure("attempts = 1\npanic_reboot = 0\n");
  DeviceBoot first = bootDevice();
  EXPECT_TRUE(contains(first.kernelLog,
                       "<3>slotflip-guard: /etc/slotflip-guard.conf line 2: panic_reboot = \"0\" "
                       "is not a number of seconds from 1 to 3600; keeping 10\n"))
      << first.kernelLog;
  EXPECT_EQ(first.panicSetting, "10");
  EXPECT_TRUE(contains(first.kernelLog, "trial boot 1 of 1 of")) << first.kernelLog;
  DeviceBoot second = bootDevice();
  EXPECT_EQ(recordKind(second), "fallback");
}

TEST_F(GuardBoot, AnUnconfirmedBootIsRestartedAtItsDeadline) {
  arrangeAdopted("v1");
  update("v2", "while :; do sleep 1; done\n");
  configure("confirm_deadline = 10\nreboot_grace = 1\nreboot_command = /sbin/reboot -n\n");
  putFile(devicePath("/sbin/reboot"), deviceScript("echo \"asked to reboot: $*\" > /tmp/reboot\n"),
          0755);
  RunOptions patient;
  patient.timeout = std::chrono::seconds(60);
  DeviceBoot boot = bootDevice({.run = patient});
  // A restart in a PID namespace ends its process 1 with SIGHUP.
  EXPECT_EQ(boot.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(boot.run);
  EXPECT_EQ(fileContent(devicePath("/tmp/reboot")), "asked to reboot: -n\n");
  EXPECT_TRUE(contains(boot.kernelLog,
                       "<3>slotflip-guard: slot b: not confirmed within 10 s of its start; "
                       "restarting the machine\n"
                       "<3>slotflip-guard: the machine did not restart within 1 s; restarting it "
                       "by force\n"))
      << boot.kernelLog;
}

}  // namespace
}  // namespace e2e
