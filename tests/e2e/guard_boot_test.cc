// SPDX-License-Identifier: GPL-2.0-or-later
// The built slotflip-guard as process 1 of a PID namespace, in a device root
// whose boot directory the built slotflip arranges: what it starts, what it
// writes, what it logs, and what it arms, boot after boot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guard_device.h"
#include "base/text.h"
#include "support/boot_snapshot.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

using GuardBoot = GuardDevice;

// The first line a build prints as init, without its record.
std::string bootedLine(const DeviceBoot& boot) {
  // Works on a shape such as "booted v1 pid=1 record=confirmed": the text from "booted " to the
  // end of its line is cut out, then shortened at " record=", which leaves "booted v1 pid=1". With
  // no " record=" in the line, find gives npos and the whole line is returned.
  const std::string& out = boot.run.out;
  const size_t at = out.find("booted ");
  if (at == std::string::npos) return "<nothing booted>";
  // If the output ends without a newline, npos - at is still larger than what remains, and substr
  // stops at the end of the string.
  const std::string line = out.substr(at, out.find('\n', at) - at);
  return line.substr(0, line.find(" record="));
}

// The word after the first "record=" anywhere in the output, up to a space or newline; the 7 is
// the length of "record=". "record=trial\n" gives "trial".
std::string recordKind(const DeviceBoot& boot) {
  const size_t at = boot.run.out.find("record=");
  if (at == std::string::npos) return "<no record>";
  const size_t end = boot.run.out.find_first_of(" \n", at + 7);
  return boot.run.out.substr(at + 7, end - at - 7);
}

// Which build a boot started, and what the guard told it: "v2 trial".
std::string started(const DeviceBoot& boot) {
  // For "booted v2 pid=1" the space after the name is at 9, so substr(7, 2) gives "v2", and the
  // record's kind is appended. A boot that printed no such line keeps the "<nothing booted>"
  // marker, so a comparison of boot sequences fails with a readable value.
  const std::string line = bootedLine(boot);
  if (!line.starts_with("booted ")) return line;
  return line.substr(7, line.find(' ', 7) - 7) + " " + recordKind(boot);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST_F(GuardBoot, AnAdoptedBuildBootsConfirmedWithoutAWrite) {
  arrangeAdopted("v1");
  const BootSnapshot before = snapshotBoot();
  // Filled in a lambda so that the earlier stat result can be const. The inode and nanoseconds are
  // compared besides the snapshot because a state rewritten with the same bytes has equal content,
  // but would show a new inode or a new time.
  const struct stat stateBefore = [] {
    struct stat st {};
    stat(bootPath("guard.state").c_str(), &st);
    return st;
  }();
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(bootedLine(boot), "booted v1 pid=1");
  EXPECT_EQ(recordKind(boot), "confirmed");
  EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: slot a is confirmed already\n")) << boot.run.out;
  // Compared whole rather than searched, so any additional line logged by a confirmed boot fails
  // here. The number in brackets is the kernel log level: 5 is a notice, 4 a warning, 3 an error.
  EXPECT_EQ(boot.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
  // The newline matters: a setting left alone reads back as "0\n", while the value a trial writes
  // is "10" with no newline. The comparison thus also tells whether the guard wrote.
  EXPECT_EQ(boot.panicSetting, "0\n");
  EXPECT_EQ(snapshotBoot(), before);
  struct stat stateAfter {};
  ASSERT_EQ(stat(bootPath("guard.state").c_str(), &stateAfter), 0);
  EXPECT_EQ(stateAfter.st_ino, stateBefore.st_ino);
  EXPECT_EQ(stateAfter.st_mtim.tv_nsec, stateBefore.st_mtim.tv_nsec);
}

// Two boots of one device. The first starts the updated slot b as a trial and the build confirms
// itself during it; the second must find that confirmation in the state and leave the directory as
// it was.
TEST_F(GuardBoot, AGoodBuildIsTriedOnceThenBootsConfirmed) {
  arrangeAdopted("v1");
  update("v2", kConfirms);
  DeviceBoot trial = bootDevice();
  EXPECT_EQ(bootedLine(trial), "booted v2 pid=1");
  EXPECT_EQ(recordKind(trial), "trial");
  // The confirmation comes out on the boot's standard output, where the build runs, while the
  // trial itself is announced in the kernel log.
  EXPECT_TRUE(contains(trial.run.out, "slotflip-guard: confirmed slot b (sha256:")) << trial.run.out;
  EXPECT_TRUE(contains(trial.kernelLog,
                       "<5>slotflip-guard: slot b: trial boot 1 of 3 of a build not yet confirmed\n"))
      << trial.kernelLog;
  EXPECT_EQ(trial.panicSetting, "10");
  EXPECT_EQ(statusValue("confirmed_b"), "yes");
  EXPECT_EQ(statusValue("trial_pending"), "no");

  // Taken after the trial, so it includes the confirmation; the next boot is measured against this
  // and not against the directory as the update left it.
  const BootSnapshot confirmed = snapshotBoot();
  DeviceBoot next = bootDevice();
  EXPECT_EQ(recordKind(next), "confirmed");
  EXPECT_EQ(next.kernelLog, "<5>slotflip-guard: booting slot b, confirmed\n");
  EXPECT_EQ(snapshotBoot(), confirmed);
}

TEST_F(GuardBoot, ABuildThatNeverConfirmsFallsBackAfterItsAttempts) {
  arrangeAdopted("v1");
  update("v2", "exit 1\n");
  // Each boot uses up one attempt even though the build exits at once: the values left after the
  // three boots are 2, 1 and 0.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    DeviceBoot trial = bootDevice();
    EXPECT_EQ(bootedLine(trial), "booted v2 pid=1") << "attempt " << attempt;
    EXPECT_TRUE(contains(trial.kernelLog, "slot b: trial boot " + std::to_string(attempt) +
                                              " of 3 of a build not yet confirmed"))
        << trial.kernelLog;
    EXPECT_EQ(statusValue("attempts_left"), std::to_string(3 - attempt));
  }
  // The fourth boot finds no attempt left. It starts v1 within that same boot, with no restart
  // between, and points the link back at slot a.
  DeviceBoot fallback = bootDevice();
  EXPECT_EQ(bootedLine(fallback), "booted v1 pid=1");
  EXPECT_EQ(recordKind(fallback), "fallback");
  EXPECT_TRUE(contains(fallback.kernelLog, "<3>slotflip-guard: falling back from slot b (sha256:"))
      << fallback.kernelLog;
  EXPECT_TRUE(contains(fallback.kernelLog,
                       ": 3 trial boots of slot b ended without confirmation\n"));
  // The link and init.slot both name the live slot and must agree after a fallback; one changed
  // without the other would leave the boot directory contradicting itself.
  EXPECT_EQ(readLinkText(bootPath("init")), "init-a");
  EXPECT_EQ(fileContent(bootPath("init.slot")), "a");
  EXPECT_EQ(statusValue("fallback_from"), "b");
  EXPECT_EQ(statusValue("fallback_to"), "a");
  EXPECT_EQ(statusValue("fallback_reason"), "3 trial boots ended without confirmation");
  EXPECT_EQ(statusValue("trial_pending"), "no");
  // A staging file still present would mean that the last write of the state was not completed by
  // its rename.
  EXPECT_FALSE(exists(bootPath("guard.state.tmp")));

  // From then on the previous build boots as a confirmed one.
  const BootSnapshot after = snapshotBoot();
  DeviceBoot next = bootDevice();
  EXPECT_EQ(recordKind(next), "confirmed");
  EXPECT_EQ(snapshotBoot(), after);
}

TEST_F(GuardBoot, OnlyATrialBootMakesAPanicRestartTheMachine) {
  // An empty update means that the row boots what is already there. panicBefore is set ahead of
  // the boot and panicAfter is the exact text expected afterwards, newline included; log leaves
  // out the level and the program's name.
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
  // The rows share one device, so they cannot be reordered freely: the first needs v1 confirmed
  // and nothing on trial, and the later ones add updates on top of it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.update.empty()) update(row.update, "exit 0\n");
    // Set for each row because the trial before it may have left "10", which would hide whether
    // this boot wrote anything.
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
  // The attempt was counted, 3 - 1 = 2, although the directory was mounted read-only when the boot
  // began. The build's failed confirmation leaves that count standing.
  EXPECT_EQ(statusValue("attempts_left"), "2");
  struct statvfs fs {};
  ASSERT_EQ(statvfs(kBootDir, &fs), 0);
  EXPECT_TRUE(fs.f_flag & ST_RDONLY);
}

// What the state's loss or damage costs: trial boots, never the device.
// Each row starts from v1 confirmed in slot a and v2, which cannot boot, on
// trial in slot b, breaks the state, and boots on until the device settles.
TEST_F(GuardBoot, WhatBecomesOfTheStateCostsTrialBootsNotTheDevice) {
  // breakIt is a plain function pointer, so its lambdas capture nothing and reach the device
  // through the helpers. boots is both the expected sequence and the number of boots to run.
  struct Row {
    std::string what;
    void (*breakIt)();
    std::vector<std::string> boots;
    std::string firstLog;  // a line of the first boot's kernel log
  };
  // Without a usable state, v1's confirmation is gone as well. After v2 has used its three
  // attempts, v1 has to go through a trial of its own, confirms itself in it, and boots confirmed
  // from the fifth boot on. When the state survives, the fourth boot is a fallback to a confirmed
  // v1 instead.
  const std::vector<std::string> lostConfirmation = {"v2 trial", "v2 trial", "v2 trial",
                                                     "v1 trial", "v1 confirmed"};
  const std::vector<Row> rows = {
      {"the state lost", [] { removeEntry(bootPath("guard.state")); }, lostConfirmation,
       "<5>slotflip-guard: slot b: trial boot 1 of 3 of a build not yet confirmed\n"},
      {"the state corrupt", [] { putFile(bootPath("guard.state"), "slotflip-guard state 1\nx\n"); },
       lostConfirmation,
       "<4>slotflip-guard: guard state /usr/orvanta/boot/guard.state: line 2: unexpected line; "
       "every build counts as unconfirmed\n"},
      {"a directory for the state",
       [] {
         // The file has to go first: a directory cannot be created under a name that is taken.
         removeEntry(bootPath("guard.state"));
         makeDir(bootPath("guard.state"));
       },
       lostConfirmation,
       "<4>slotflip-guard: moved /usr/orvanta/boot/guard.state, a directory, aside to "
       "/usr/orvanta/boot/guard.state.unusable.1: the state must be a regular file\n"},
      {"a directory at the staging name", [] { makeDir(bootPath("guard.state.tmp")); },
       {"v2 trial", "v2 trial", "v2 trial", "v1 fallback", "v1 confirmed"},
       "<4>slotflip-guard: moved /usr/orvanta/boot/guard.state.tmp, a directory, aside to "
       "/usr/orvanta/boot/guard.state.tmp.unusable.1: it blocks the staging of the state\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    update("v2", "exit 1\n");
    row.breakIt();
    std::vector<std::string> boots;
    for (size_t i = 0; i < row.boots.size(); ++i) {
      DeviceBoot boot = bootDevice();
      boots.push_back(started(boot));
      // The damage is reported by the boot that meets it; later boots work with the state that
      // this one has written.
      if (i == 0) {
        EXPECT_TRUE(contains(boot.kernelLog, row.firstLog)) << boot.kernelLog;
      }
      if (boots.back().ends_with(" trial")) {
        EXPECT_EQ(boot.panicSetting, "10");
      }
    }
    EXPECT_EQ(boots, row.boots);
    EXPECT_EQ(readLinkText(bootPath("init")), "init-a");
    // What was moved aside must still be the directory it was, neither deleted nor replaced. Rows
    // that move nothing have no such names, and the loop passes over their entries.
    for (const std::string& name : listDir(kBootDir)) {
      if (name.find(".unusable.") != std::string::npos) {
        EXPECT_EQ(kindOf(bootPath(name)), "dir") << name;
      }
    }
  }
}

// When the state cannot be written at all (here a full file system), no
// attempt can be counted and no build may start armed; without a confirmed
// build to start instead, chance keeps the device from starting the same
// build at every boot.
TEST_F(GuardBoot, WhenNothingCanBeWrittenNothingIsArmedAndNoBuildStartsEveryTime) {
  arrangeAdopted("v1");
  update("v2", "exit 1\n");
  fillBootDir();
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(started(boot), "v1 direct");
  // No trial line: there was no trial.
  EXPECT_EQ(boot.kernelLog,
            "<3>slotflip-guard: cannot record this boot (write /usr/orvanta/boot/guard.state.tmp: "
            "no space left on device); starting slot a, confirmed, by its own path for this boot "
            "only\n");
  EXPECT_EQ(boot.panicSetting, "0\n");
  EXPECT_EQ(readLinkText(bootPath("init")), "init-b");
  // Started by its own path, it is not what the link names: no confirmation.
  EXPECT_EQ(boot.run.err, "slotflip-guard: the live link names slot b, but this boot "
                          "started slot a; nothing confirmed\n");

  freshDevice();
  arrangeAdopted("v1", "exit 1\n");
  update("v2", "exit 1\n");
  removeEntry(bootPath("guard.state"));
  fillBootDir();
  std::map<std::string, int> starts;
  for (int i = 0; i < 30; ++i) {
    DeviceBoot boot = bootDevice();
    ++starts[started(boot)];
    EXPECT_TRUE(contains(boot.kernelLog, ", and neither slot holds a confirmed build: slot "))
        << boot.kernelLog;
    EXPECT_TRUE(contains(boot.kernelLog, ", chosen at random, starts ")) << boot.kernelLog;
    EXPECT_EQ(boot.panicSetting, "0\n");
  }
  EXPECT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
  EXPECT_GT(starts["v1 direct"], 0);
  EXPECT_GT(starts["v2 untried"], 0);
}

// Two builds that never confirm: each has its attempts, armed, then they
// take turns with nothing armed, so that neither starts twice in a row, and
// each turn waits twice as long after a panic as the one before.
TEST_F(GuardBoot, WhenNeitherBuildConfirmsTheyTakeTurnsWithNothingArmed) {
  arrangeAdopted("v1", "exit 1\n");
  update("v2", "exit 1\n");
  removeEntry(bootPath("guard.state"));
  configure("attempts = 1\n");
  std::vector<std::string> boots;
  const std::vector<std::string> waits = {"10", "10", "10", "20", "40", "80"};
  for (int i = 0; i < 6; ++i) {
    setPanicSetting("0\n");
    DeviceBoot boot = bootDevice();
    boots.push_back(started(boot));
    EXPECT_EQ(boot.panicSetting, waits[i]) << boots.back();
    if (i == 2) {
      EXPECT_TRUE(contains(boot.kernelLog, "<3>slotflip-guard: switching from slot a (sha256:"))
          << boot.kernelLog;
    }
  }
  EXPECT_EQ(boots, (std::vector<std::string>{"v2 trial", "v1 trial", "v2 untried", "v1 untried",
                                             "v2 untried", "v1 untried"}));
}

// The guard's own faults, at each stage of its boot, from faulty_guard,
// which is the guard's library with a hook that fails where told: process
// 1 stays alive and starts the init, with nothing blocked or ignored.
TEST_F(GuardBoot, ProcessOneSurvivesTheGuardsOwnFaults) {
  struct Row {
    std::string fault, activity, what;
  };
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"settings", "reading its settings"}, {"observing", "looking at the boot directory"},
      {"deciding", "deciding"},             {"writing", "writing its state"},
      {"arming", "arming"},                 {"starting", "starting the init"}};
  for (const auto& [stage, activity] : stages) {
    rows.push_back({stage + ":bad_alloc", activity, "std::bad_alloc"});
    rows.push_back({stage + ":logic", activity, "bad optional access"});
    rows.push_back({stage + ":foreign", activity, "an exception of an unknown type"});
  }
  rows.push_back({"deciding:abort", "deciding", "signal SIGABRT"});
  rows.push_back({"writing:segv", "writing its state", "signal SIGSEGV"});
  rows.push_back({"starting:segv", "starting the init", "signal SIGSEGV"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    freshDevice();
    arrangeAdopted("v1");
    // The signal mask and ignored signals the init starts with, read by the
    // shell itself: a child it forks would see the mask it waits with.
    update("v2", "while read -r name value; do\n"
                 "  case $name in SigBlk:|SigIgn:) echo \"$name $value\";; esac\n"
                 "done < /proc/$$/status\n"
                 "echo \"id=$SLOTFLIP_GUARD_BOOT_ID\"\n");
    putFile(devicePath("/usr/sbin/faulty-guard"), fileContent(faultyGuardPath()), 0755);
    BootOptions options{.init = "/usr/sbin/faulty-guard"};
    options.run.env.push_back("SLOTFLIP_TEST_FAULT=" + row.fault);
    DeviceBoot boot = bootDevice(options);
    EXPECT_EQ(started(boot), "v2 other") << boot.run.out << boot.run.err << boot.kernelLog;
    EXPECT_TRUE(contains(boot.kernelLog, "<3>slotflip-guard: the guard failed while " +
                                             row.activity + " (" + row.what +
                                             "); starting the live link, the slots, then "
                                             "/sbin/init, arming nothing more\n"))
        << boot.kernelLog;
    EXPECT_TRUE(contains(boot.run.out, "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n"))
        << boot.run.out;
    EXPECT_TRUE(std::regex_search(boot.run.out, std::regex("\nid=[0-9a-f]{32}\n"))) << boot.run.out;
  }
}

// Every boot has an identity of its own, also where the kernel's boot ID is
// the host's (as in this PID namespace), and the guard writes nothing for
// it: the init gets a random ID, and status --script shows it beside the
// kernel's.
TEST_F(GuardBoot, EveryBootHasAnIdentityOfItsOwn) {
  arrangeAdopted("v1", "echo \"id=$SLOTFLIP_GUARD_BOOT_ID\"\n"
                       "/usr/sbin/slotflip-guard status --script | grep '^boot_id='\n");
  const std::string kernel(trimSpace(fileContent("/proc/sys/kernel/random/boot_id")));
  const BootSnapshot before = snapshotBoot();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    DeviceBoot boot = bootDevice();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(boot.run.out, m,
                                  std::regex("id=([0-9a-f]{32})\nboot_id='(.*)'\n")))
        << boot.run.out << boot.run.err;
    EXPECT_EQ(m[2].str(), kernel + "/" + m[1].str());
    ids.push_back(m[1].str());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(snapshotBoot(), before);
  // Outside a boot through the guard, the kernel's alone.
  EXPECT_EQ(statusValue("boot_id"), kernel);
}

// An image builder's copy (new inodes, times cut to whole seconds) keeps
// an adopted build confirmed: one boot reads it whole and records its new
// identity, and the boots after it read nothing and write nothing. A build
// of the same size that is another is a trial.
TEST_F(GuardBoot, ACopiedConfirmedBuildStaysConfirmed) {
  arrangeAdopted("v1");
  const std::string image = scratchPath("image.tar");
  RunResult packed = runProgram("/bin/tar", {"--format=ustar", "-C", kBootDir, "-cf", image, "."});
  ASSERT_EQ(packed.exitCode, 0) << ::testing::PrintToString(packed);
  for (const std::string& name : listDir(kBootDir)) removeEntry(bootPath(name));
  RunResult unpacked = runProgram("/bin/tar", {"-C", kBootDir, "-xpf", image});
  ASSERT_EQ(unpacked.exitCode, 0) << ::testing::PrintToString(unpacked);

  RunResult status = runProgram(guardPath(), {"status"});
  EXPECT_TRUE(contains(status.out, "\nSlot a:         confirmed, sha256:")) << status.out;
  EXPECT_TRUE(contains(status.out, "... (a copy: its new identity is recorded at the next boot)\n"))
      << status.out;
  DeviceBoot first = bootDevice();
  EXPECT_EQ(started(first), "v1 confirmed");
  EXPECT_EQ(first.kernelLog,
            "<5>slotflip-guard: slot a holds its confirmed build under a new identity (a copy, "
            "with the same digest); recording it\n"
            "<5>slotflip-guard: booting slot a, confirmed\n");
  EXPECT_TRUE(contains(first.run.out, "slotflip-guard: slot a is confirmed already\n"));
  const BootSnapshot recorded = snapshotBoot();
  DeviceBoot next = bootDevice();
  EXPECT_EQ(next.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
  EXPECT_EQ(snapshotBoot(), recorded);

  // Another build of the same size.
  putFile(bootPath("init-a"), initBuild("v9", kConfirms), 0755);
  DeviceBoot other = bootDevice();
  EXPECT_EQ(started(other), "v9 trial");

  // A copy in the slot the link does not name is known as such, as a
  // fallback to it would know it.
  freshDevice();
  arrangeAdopted("v1");
  update("v2", kConfirms);
  ASSERT_EQ(started(bootDevice()), "v2 trial");
  const std::string build = fileContent(bootPath("init-a"));
  removeEntry(bootPath("init-a"));
  putFile(bootPath("init-a"), build, 0755);
  EXPECT_EQ(statusValue("confirmed_a"), "yes");
  status = runProgram(guardPath(), {"status"});
  EXPECT_TRUE(contains(status.out, "... (a copy: its new identity is recorded at the next boot)\n"))
      << status.out;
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
         // The link still leads to init-a, which is executable but has neither a program header
         // nor a "#!" line, so the kernel refuses it and slot b is next. Its content is also not
         // the adopted build's, hence the trial in the log.
         putFile(bootPath("init-a"), "not a program", 0755);
         putFile(bootPath("init-b"), initBuild("v0", kConfirms), 0755);
       },
       "booted v0 pid=1",
       "<5>slotflip-guard: slot a: trial boot 1 of 3 of a build not yet confirmed\n"},
      {"no slot at all: the stock init",
       [] {
         // With both slots gone the live link dangles, and exec reports a missing file although
         // the link itself exists.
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

// The link names a slot that holds nothing the kernel can run: the boot
// moves the link to the other slot's build, as a rollback would, so that
// the device runs what the link names, and the next update goes into the
// broken slot, not over the running build.
TEST_F(GuardBoot, ALinkToASlotWithNoRunnableBuildIsMovedToTheOther) {
  struct Row {
    std::string what;
    void (*breakIt)();
    bool stateLost;
    std::string booted, why;
  };
  const std::vector<Row> rows = {
      {"not executable", [] { changeMode(bootPath("init-b"), 0644); }, false, "v1 confirmed",
       "/usr/orvanta/boot/init-b is not an executable file"},
      {"empty", [] { putFile(bootPath("init-b"), "", 0755); }, false, "v1 confirmed",
       "/usr/orvanta/boot/init-b is empty"},
      {"missing", [] { removeEntry(bootPath("init-b")); }, false, "v1 confirmed",
       "stat /usr/orvanta/boot/init-b: no such file or directory"},
      {"a directory",
       [] {
         removeEntry(bootPath("init-b"));
         makeDir(bootPath("init-b"));
       },
       false, "v1 confirmed", "/usr/orvanta/boot/init-b is not an executable file"},
      {"not executable, and no build confirmed: the other on trial",
       [] { changeMode(bootPath("init-b"), 0644); }, true, "v1 trial",
       "/usr/orvanta/boot/init-b is not an executable file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    update("v2", kConfirms);
    if (row.stateLost) removeEntry(bootPath("guard.state"));
    row.breakIt();
    DeviceBoot boot = bootDevice();
    EXPECT_EQ(started(boot), row.booted);
    EXPECT_TRUE(contains(boot.kernelLog, "<3>slotflip-guard: switching from slot b (")) << boot.kernelLog;
    EXPECT_TRUE(contains(boot.kernelLog, "slot b holds no runnable build (" + row.why + ")"))
        << boot.kernelLog;
    EXPECT_EQ(readLinkText(bootPath("init")), "init-a");
    EXPECT_EQ(fileContent(bootPath("init.slot")), "a");
    EXPECT_EQ(statusValue("fallback_reason"), "slot b held no runnable build");
    EXPECT_EQ(statusValue("fallback_from"), "b");
    EXPECT_EQ(statusValue("confirmed_a"), "yes") << "confirmed, or confirmed by its trial";
    // The next update goes into the broken slot (which slotflip refuses to
    // replace when it is a directory); the running build stays.
    const std::string running = fileContent(bootPath("init-a"));
    putFile(scratchPath("build-v3"), initBuild("v3", kConfirms), 0755);
    RunResult updated = run({"-update", scratchPath("build-v3")});
    EXPECT_TRUE(contains(updated.out, "Inactive slot: b")) << updated.out;
    EXPECT_EQ(fileContent(bootPath("init-a")), running);
    EXPECT_EQ(readLinkText(bootPath("init")), updated.exitCode == 0 ? "init-b" : "init-a");
  }
}

TEST_F(GuardBoot, ProcessOneNeverExitsEvenWhenNothingCanStart) {
  arrangeAdopted("v1");
  for (const char* name : {"init", "init-a", "init-b"}) removeEntry(bootPath(name));
  RunOptions briefly;
  // The guard is expected to wait without end, so the timeout is the passing outcome here and 3 s
  // is how long the test takes. A guard that exited would leave abnormal different from "timed
  // out".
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
  // One malformed line discards all confirmations, so the adopted v1, confirmed until then, starts
  // as a trial and has to confirm itself anew.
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
  // Settings are judged one by one: the refused panic_reboot keeps its default of 10, while
  // attempts = 1 from the same file applies, as "1 of 1" and the fallback at the second boot show.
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
  // The loop keeps the init alive and unconfirmed, so it is the deadline that ends this boot and
  // not an exit of the build.
  update("v2", "while :; do sleep 1; done\n");
  configure("confirm_deadline = 10\nreboot_grace = 1\nreboot_command = /sbin/reboot -n\n");
  // This command notes its arguments and restarts nothing. The 1 s of grace therefore runs out,
  // and the guard goes on to the forced restart.
  putFile(devicePath("/sbin/reboot"), deviceScript("echo \"asked to reboot: $*\" > /tmp/reboot\n"),
          0755);
  RunOptions patient;
  // Has to exceed the 10 s deadline plus 1 s of grace by a good margin, or the run would be cut
  // off before the guard acts.
  patient.timeout = std::chrono::seconds(60);
  DeviceBoot boot = bootDevice({.run = patient});
  // A restart in a PID namespace ends its process 1 with SIGHUP.
  EXPECT_EQ(boot.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(boot.run);
  // The "-n" shows that reboot_command is split into a program and its arguments.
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
