// SPDX-License-Identifier: GPL-2.0-or-later
// A new guard staged as the candidate, with the guard as process 1 of the
// device: tried at a confirmed boot only, armed, in place of the trusted
// guard; promoted by the confirmation of a boot it started as planned; and
// dropped, the trusted guard staying at the kernel's path, when it panics,
// hangs, decides otherwise, fails in its own code, cannot be started, or
// its boot is never confirmed.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guard_device.h"
#include "support/boot_snapshot.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/sha256.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

const std::string kKernelPath = "/usr/sbin/slotflip-guard";
const std::string kCandidatePath = "/usr/sbin/.slotflip-guard.candidate";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// PROGRAM without its debugging sections, as a package ships it, so that
// three guards fit in the device's scratch file system; as it is where
// this machine's strip does not know its format (another architecture's).
std::string stripped(const std::string& program) {
  const std::string out = scratchPath("stripped");
  RunResult r = runProgram("/usr/bin/strip", {"-o", out, program});
  std::string bytes = fileContent(r.exitCode == 0 ? out : program);
  if (r.exitCode == 0) removeEntry(out);
  return bytes;
}

// A guard that works and is not the trusted one: the built guard with a
// line of its own after its end, which the kernel never loads.
std::string goodGuard(std::string_view name) {
  return stripped(guardPath()) + "\n# " + std::string(name) + "\n";
}

// The guard's library with a fault where FAULT says ("deciding:exit"),
// carried in the file itself (faulty_guard.cc).
std::string faultyGuard(std::string_view fault) {
  return stripped(faultyGuardPath()) + "\nfault=" + std::string(fault) + "\n";
}

// The guard with its program headers' size zeroed: an ELF program for this
// machine by its header, which the kernel refuses to start.
std::string unstartableGuard() {
  std::string bytes = stripped(guardPath());
  bytes[54] = bytes[55] = '\0';  // e_phentsize of a 64-bit ELF header
  return bytes;
}

class GuardCandidate : public GuardDevice {
 protected:
  // Puts CONTENT in the device as /tmp/NAME and stages it from there.
  RunResult stage(const std::string& content, const std::string& name = "new-guard") {
    putFile(devicePath("/tmp/" + name), content, 0755);
    return guardOnDevice({"stage", "/tmp/" + name});
  }

  // A value of status --script, run in the device, where the candidate is.
  std::string value(std::string_view command, std::string_view name) {
    return deviceValue(command, name);
  }
  std::string status(std::string_view name) { return value("status", name); }

  std::string kernelGuard() { return fileContent(devicePath(kKernelPath)); }

  std::string history() { return guardOnDevice({"history", "--script"}).out; }
};

TEST_F(GuardCandidate, AGoodCandidateIsTriedAtAConfirmedBootAndPromotedByItsConfirmation) {
  arrangeAdopted("v1");
  const std::string trusted = kernelGuard(), candidate = goodGuard("v2 of the guard");
  RunResult staged = stage(candidate);
  const std::string sha = sha256sum(devicePath("/tmp/new-guard"));
  EXPECT_EQ(staged.exitCode, 0) << ::testing::PrintToString(staged);
  EXPECT_EQ(staged.out, "slotflip-guard: staged /tmp/new-guard as the candidate guard (sha256:" +
                            sha.substr(0, 16) + ", slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION
                            "); the next confirmed boot tries it as process 1, 2 times at most, "
                            "and its confirmation promotes it\n");
  EXPECT_TRUE(fileContent(devicePath(kCandidatePath)) == candidate);
  EXPECT_EQ(status("candidate"), "pending");
  EXPECT_EQ(status("candidate_sha256"), sha);
  EXPECT_EQ(status("candidate_next"), "try");
  EXPECT_EQ(value("plan", "candidate_next"), "try");
  EXPECT_EQ(status("guard_version"), "slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION);
  EXPECT_TRUE(contains(guardOnDevice({"status"}).out, "\nCandidate:      sha256:" + sha.substr(0, 16) +
                                                           "... (slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION
                                                           "), staged "))
      << guardOnDevice({"status"}).out;
  EXPECT_TRUE(contains(guardOnDevice({"plan"}).out,
                       "\nCandidate:      the next boot tries it: trial boot 1 of 2, armed, as process 1 "
                       "in place of the trusted guard\n"))
      << guardOnDevice({"plan"}).out;
  // Staged again: nothing to do.
  staged = stage(candidate);
  EXPECT_TRUE(contains(staged.out, " is the candidate already (sha256:")) << staged.out;

  DeviceBoot trial = bootDevice();
  EXPECT_EQ(trial.run.exitCode, 0) << ::testing::PrintToString(trial.run);
  EXPECT_TRUE(contains(trial.kernelLog,
                       "<5>slotflip-guard: trying the candidate guard (sha256:" + sha.substr(0, 16) +
                           ", slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION "): trial boot 1 of 2, as "
                           "process 1 in its place\n"))
      << trial.kernelLog;
  EXPECT_TRUE(contains(trial.kernelLog, "<5>slotflip-guard: a kernel panic restarts the machine after 10 s\n"))
      << trial.kernelLog;
  EXPECT_TRUE(contains(trial.kernelLog, "restarts the machine\n<5>slotflip-guard: the candidate guard "
                                        "(slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION "), on trial "
                                        "boot 1: booting slot a, confirmed, as the trusted guard "
                                        "planned\n"))
      << trial.kernelLog;
  EXPECT_TRUE(contains(trial.run.out, "slotflip-guard: slot a is confirmed already\n"
                                      "slotflip-guard: promoted the candidate guard (sha256:" +
                                          sha.substr(0, 16)))
      << trial.run.out << trial.run.err;
  EXPECT_EQ(trial.panicSetting, "10");
  EXPECT_TRUE(kernelGuard() == candidate);
  EXPECT_FALSE(exists(devicePath(kCandidatePath)));
  EXPECT_EQ(status("candidate"), "promoted");
  EXPECT_TRUE(contains(guardOnDevice({"history"}).out,
                       ": the candidate guard sha256:" + sha.substr(0, 16) + ": trial boot 1 of 2, ended promoted\n"))
      << guardOnDevice({"history"}).out;
  EXPECT_TRUE(contains(history(), "event='candidate' happened='trial' build='" + sha +
                                      "' version='slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION
                                      "' attempt='1' attempts='2' ended='promoted'"))
      << history();

  // The next boot runs the promoted guard, confirmed, and writes nothing.
  const BootSnapshot before = snapshotBoot();
  setPanicSetting("0\n");
  DeviceBoot next = bootDevice();
  EXPECT_EQ(next.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
  EXPECT_EQ(next.panicSetting, "0\n");
  EXPECT_EQ(snapshotBoot(), before);
  EXPECT_FALSE(trusted == kernelGuard());
}

// Each way a candidate fails, with one attempt: the trusted guard drops it
// at the boot after (or at once, when it cannot be started), records why,
// and boots as before; the kernel's path keeps the trusted guard.
TEST_F(GuardCandidate, ACandidateThatDoesNotProveItselfIsDroppedAndTheTrustedGuardStays) {
  struct Row {
    std::string what, candidate;
    std::string trialLog;  // a line of the trial boot's kernel log
    std::string dropped;   // the reason recorded
    std::string asInit = std::string(kConfirms);
    bool deadline = false;  // ends only by the deadline's restart
  };
  const std::string usedUp = "its 1 trial boot ended without promotion";
  const std::vector<Row> rows = {
      {"it panics (process 1 ends)", faultyGuard("settings:exit"),
       "trial boot 1 of 1, as process 1 in its place", usedUp},
      {"it hangs before it starts anything", faultyGuard("observing:hang"),
       ": not promoted within 10 s of its start; restarting the machine", usedUp, "", true},
      {"it decides otherwise", faultyGuard("deciding:otherwise"),
       "<3>slotflip-guard: the candidate guard decides otherwise than the trusted guard (booting "
       "slot a, confirmed); starting what the trusted guard planned, /usr/orvanta/boot/init "
       "(confirmed a); this boot cannot promote it",
       usedUp},
      {"its own code fails", faultyGuard("deciding:segv"),
       "the guard failed while deciding (signal SIGSEGV)", usedUp},
      {"its boot is never confirmed", goodGuard("never confirmed"),
       "as the trusted guard planned", usedUp, "exit 0\n"},
      {"the kernel refuses to start it", unstartableGuard(),
       "<3>slotflip-guard: dropping the candidate guard (sha256:",
       "it could not be started: exec /usr/sbin/.slotflip-guard.candidate: exec format error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1", row.asInit);
    configure("candidate_attempts = 1\nconfirm_deadline = 10\nreboot_grace = 1\n"
              "reboot_command = /sbin/reboot\n");
    putFile(devicePath("/sbin/reboot"), deviceScript("exit 0\n"), 0755);
    const std::string trusted = kernelGuard();
    RunResult staged = stage(row.candidate);
    ASSERT_EQ(staged.exitCode, 0) << ::testing::PrintToString(staged);
    const std::string sha = sha256sum(devicePath("/tmp/new-guard"));

    RunOptions patient;
    patient.timeout = std::chrono::seconds(60);
    DeviceBoot trial = bootDevice({.run = patient});
    EXPECT_TRUE(contains(trial.kernelLog, row.trialLog)) << trial.kernelLog;
    if (row.deadline) {
      EXPECT_EQ(trial.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(trial.run);
    }
    EXPECT_FALSE(contains(trial.run.out, "promoted the candidate")) << trial.run.out;
    EXPECT_TRUE(kernelGuard() == trusted);

    // The boot after it, or that same boot when the kernel refused it.
    DeviceBoot after = row.dropped == usedUp ? bootDevice() : trial;
    EXPECT_TRUE(contains(after.kernelLog, "<3>slotflip-guard: dropping the candidate guard (sha256:" +
                                              sha.substr(0, 16) + ", slotflip-guard " SLOTFLIP_GUARD_EXPECTED_VERSION
                                              "): " + row.dropped + "; the trusted guard stays\n"))
        << after.kernelLog;
    EXPECT_TRUE(contains(after.run.out, "booted v1 pid=1 record=confirmed a")) << after.run.out;
    EXPECT_TRUE(kernelGuard() == trusted);
    EXPECT_EQ(status("candidate"), "dropped");
    EXPECT_EQ(status("candidate_reason"), row.dropped);
    EXPECT_TRUE(contains(history(), "event='candidate' happened='dropped' build='" + sha +
                                        "' reason='" + row.dropped + "'"))
        << history();
    if (row.dropped != usedUp) {
      // What was armed for it is taken back: a panic stands again.
      EXPECT_EQ(after.panicSetting, "0") << after.kernelLog;
    }

    // From then on: confirmed boots, writing nothing.
    const BootSnapshot settled = snapshotBoot();
    DeviceBoot next = bootDevice();
    EXPECT_EQ(next.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
    EXPECT_EQ(snapshotBoot(), settled);
  }
}

// Never an init trial and a candidate's at once: staging waits for the
// init's trial to end, and a candidate waits for a confirmed boot.
TEST_F(GuardCandidate, NeverTwoTrialsAtOnce) {
  arrangeAdopted("v1");
  update("v2", kConfirms);
  RunResult refused = stage(goodGuard("during a trial"));
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_EQ(refused.err, "slotflip-guard: an init trial is pending: the build in slot b, which "
                         "the live link names, is not confirmed; nothing staged: stage the guard "
                         "once that build is confirmed, or the guard has returned from it\n");
  EXPECT_FALSE(exists(devicePath(kCandidatePath)));
  EXPECT_FALSE(exists(bootPath("guard.candidate")));

  // Staged while slot b is confirmed, then another update: the candidate
  // waits through the init's trial, and is tried at the confirmed boot after.
  ASSERT_EQ(bootDevice().run.exitCode, 0);
  ASSERT_EQ(stage(goodGuard("after the trial")).exitCode, 0);
  update("v3", kConfirms);
  EXPECT_EQ(status("candidate_next"), "wait");
  DeviceBoot initTrial = bootDevice();
  EXPECT_TRUE(contains(initTrial.kernelLog, "slot a: trial boot 1 of 3 of a build not yet confirmed"))
      << initTrial.kernelLog;
  EXPECT_TRUE(contains(initTrial.kernelLog, "<5>slotflip-guard: the candidate guard (sha256:"))
      << initTrial.kernelLog;
  EXPECT_TRUE(contains(initTrial.kernelLog, ") waits for a confirmed boot\n")) << initTrial.kernelLog;
  EXPECT_FALSE(contains(initTrial.kernelLog, "trying the candidate")) << initTrial.kernelLog;
  EXPECT_EQ(status("candidate_attempts"), "0");
  DeviceBoot candidateTrial = bootDevice();
  EXPECT_TRUE(contains(candidateTrial.kernelLog, "trying the candidate guard")) << candidateTrial.kernelLog;
  EXPECT_TRUE(contains(candidateTrial.run.out, "promoted the candidate guard")) << candidateTrial.run.out;
}

TEST_F(GuardCandidate, StagingRefusesWhatIsNothingToTry) {
  struct Row {
    std::string what;
    std::string content;  // what is staged; empty: the trusted guard itself
    int exitCode;
    std::string line;  // after "slotflip-guard: ", the line's start
  };
  const std::vector<Row> rows = {
      {"the trusted guard itself", "", 0, "/tmp/new-guard is the trusted guard already (sha256:"},
      {"a shell script", deviceScript("exec /usr/orvanta/boot/init\n"), 1,
       "/tmp/new-guard is no ELF program; nothing staged"},
      {"a program for another machine", fileContent(guardPath()).replace(18, 2, std::string("\x3e\x3e", 2)), 1,
       "/tmp/new-guard is a program for another machine (ELF class, byte order, machine: 2 1 15934;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    RunResult r = stage(row.content.empty() ? kernelGuard() : row.content);
    EXPECT_EQ(r.exitCode, row.exitCode) << ::testing::PrintToString(r);
    EXPECT_TRUE(contains(r.out + r.err, "slotflip-guard: " + row.line)) << r.out << r.err;
    EXPECT_FALSE(exists(devicePath(kCandidatePath)));
    EXPECT_FALSE(exists(bootPath("guard.candidate")));
  }
  // A boot directory not arranged: no boot is a confirmed one.
  freshDevice();
  putFile(bootPath("init"), initBuild("v1", kConfirms), 0755);
  RunResult r = stage(goodGuard("unarranged"));
  EXPECT_EQ(r.exitCode, 4) << ::testing::PrintToString(r);
  EXPECT_TRUE(contains(r.err, "slotflip-guard: the live link names no slot (")) << r.err;
}

// A candidate withdrawn before its trial: no boot tries it, and its file
// goes; withdrawing again finds nothing.
TEST_F(GuardCandidate, UnstageWithdrawsTheCandidate) {
  arrangeAdopted("v1");
  ASSERT_EQ(stage(goodGuard("withdrawn")).exitCode, 0);
  RunResult withdrawn = guardOnDevice({"unstage"});
  EXPECT_EQ(withdrawn.exitCode, 0) << ::testing::PrintToString(withdrawn);
  EXPECT_TRUE(withdrawn.out.starts_with("slotflip-guard: withdrew the candidate guard (sha256:"))
      << withdrawn.out;
  EXPECT_FALSE(exists(devicePath(kCandidatePath)));
  EXPECT_EQ(status("candidate"), "dropped");
  EXPECT_EQ(status("candidate_reason"), "withdrawn by slotflip-guard unstage");
  const BootSnapshot before = snapshotBoot();
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(boot.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
  EXPECT_EQ(snapshotBoot(), before);
  withdrawn = guardOnDevice({"unstage"});
  EXPECT_EQ(withdrawn.out, "slotflip-guard: no candidate guard is pending; nothing withdrawn\n");
}

// A promotion cut between its rename and its record: the record names a
// candidate whose file is gone, which is no candidate; the boot writes
// nothing, and the next confirmation records the promotion.
TEST_F(GuardCandidate, APromotionCutShortIsFinishedByTheNextConfirmation) {
  arrangeAdopted("v1");
  const std::string candidate = goodGuard("cut short");
  ASSERT_EQ(stage(candidate).exitCode, 0);
  // The rename made, the record not yet.
  ASSERT_EQ(std::rename(devicePath(kCandidatePath).c_str(), devicePath(kKernelPath).c_str()), 0);
  EXPECT_EQ(status("candidate"), "none");
  EXPECT_TRUE(contains(status("candidate_problem"), "no such file or directory")) << status("candidate_problem");
  const std::string record = fileContent(bootPath("guard.candidate"));
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(boot.kernelLog, "<5>slotflip-guard: booting slot a, confirmed\n");
  EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: recorded the promotion of the candidate guard (sha256:"))
      << boot.run.out;
  EXPECT_EQ(status("candidate"), "promoted");
  EXPECT_NE(fileContent(bootPath("guard.candidate")), record);
}

}  // namespace
}  // namespace e2e
