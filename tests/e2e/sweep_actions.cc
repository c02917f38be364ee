// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/sweep_actions.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/builds.h"
#include "support/files.h"
#include "support/messages.h"

namespace e2e {
namespace {

using namespace support;

// --- After a kill. ----------------------------------------------------------

BootSnapshot arrangedOf(std::string_view active, std::string_view contentA,
                        std::string_view contentB, mode_t mode = 0755) {
  return arranged(active, fileEntry(contentA, mode), fileEntry(contentB, mode));
}

// Once the link names slot a, both slots are complete and setup only
// rewrites the record.
Rerun setupRerun(const BootSnapshot& afterKill, mode_t slotMode) {
  bool linked = linkTextOf(afterKill) == "init-a";
  return {.exitCode = 0,
          .lastLine = linked ? kAlreadyArranged : kSetupDone,
          .disk = arrangedOf("a", kCurrentInit, kCurrentInit, slotMode)};
}

// Before the link moves, slot a and slot b may be absent or complete.
const BootableState kBeforeLink{.slotA = {std::nullopt, kCurrentInit},
                                .slotB = {std::nullopt, kCurrentInit}};
const BootableState kSetUp{
    .linkText = "init-a", .slotA = {kCurrentInit}, .slotB = {kCurrentInit}};

// --- After a failed call. ---------------------------------------------------

BootSnapshot keepBefore(BootSnapshot before, BootSnapshot) { return before; }
BootSnapshot withSlotA(BootSnapshot before, BootSnapshot after) {
  before["init-a"] = after.at("init-a");
  return before;
}
BootSnapshot withSlots(BootSnapshot before, BootSnapshot after) {
  before["init-a"] = after.at("init-a");
  before["init-b"] = after.at("init-b");
  return before;
}
BootSnapshot withoutRecord(BootSnapshot, BootSnapshot after) {
  after.erase("init.slot");
  return after;
}
BootSnapshot withTriedBuild(BootSnapshot before, BootSnapshot) {
  before["init-b"] = fileEntry(kNewInit, 0755);
  return before;
}
BootSnapshot withRestoredSlot(BootSnapshot before, BootSnapshot) {
  before["init-b"] = before.at("init-a");
  return before;
}
BootSnapshot withRejectedBuild(BootSnapshot before, BootSnapshot) {
  before["init-b"] = fileEntry(kRejectedInit, 0755);
  return before;
}
BootSnapshot withStaleRecord(BootSnapshot before, BootSnapshot after) {
  after["init.slot"] = before.at("init.slot");
  return after;
}

std::vector<Phase> setupPhases(const std::string& source) {
  return {
      {kSetupHeading,
       {{.op = Op::setupLookup, .surface = Surface::fatal, .disk = keepBefore}}},
      {kCreatingSlotA,
       {{.op = Op::copy,
         .from = source,
         .to = bootPath("init-a"),
         .wrap = "failed to create slot A",
         .surface = Surface::fatal,
         .disk = keepBefore}}},
      {kCreatingSlotB,
       {{.op = Op::copy,
         .from = source,
         .to = bootPath("init-b"),
         .wrap = "failed to create slot B",
         .surface = Surface::fatal,
         .disk = withSlotA},
        {.op = Op::swap,
         .from = "init-a",
         .wrap = "failed to create symlink",
         .surface = Surface::fatal,
         .disk = withSlots},
        {.op = Op::record, .surface = Surface::fatal, .disk = withoutRecord}}},
  };
}

std::vector<Phase> updatePhases(const std::string& build) {
  return {
      {"=== Init Update: ",
       {{.op = Op::updateCheck,
         .from = build,
         .surface = Surface::fatal,
         .disk = keepBefore}}},
      {"Active slot:   ",
       {{.op = Op::identity,
         .from = build,
         .to = bootPath("init-a"),
         .surface = Surface::fatal,
         .disk = keepBefore}}},
      {writingSlot("b"),
       {{.op = Op::copy,
         .from = build,
         .to = bootPath("init-b"),
         .wrap = "failed to write slot b",
         .surface = Surface::fatal,
         .disk = keepBefore}}},
      {kVerifying,
       {{.op = Op::trial,
         .to = bootPath("init-b"),
         .wrap = "verification failed",
         .surface = Surface::trialFailure,
         .disk = withRestoredSlot}}},
      {reverting("b"),
       {{.op = Op::copy,
         .from = bootPath("init-a"),
         .to = bootPath("init-b"),
         .surface = Surface::restoreWarning,
         .disk = withRejectedBuild}}},
      {activatingSlot("b"),
       {{.op = Op::swap,
         .from = "init-b",
         .wrap = "failed to swap symlink",
         .surface = Surface::fatal,
         .disk = withTriedBuild},
        {.op = Op::record,
         .surface = Surface::recordWarning,
         .disk = withStaleRecord}}},
  };
}

std::vector<Phase> rollbackPhases() {
  return {
      {kRollbackTitle,
       {{.op = Op::rollbackCheck,
         .to = bootPath("init-b"),
         .surface = Surface::fatal,
         .disk = keepBefore}}},
      {"Rollback to:    ",
       {{.op = Op::swap,
         .from = "init-b",
         .wrap = "failed to swap symlink",
         .surface = Surface::fatal,
         .disk = keepBefore},
        {.op = Op::record,
         .surface = Surface::recordWarning,
         .disk = withStaleRecord}}},
  };
}

}  // namespace

const std::vector<SweepAction>& sweepActions() {
  static const std::vector<SweepAction> actions = {
      {.name = "setup_plain",
       .args = {"-setup"},
       .prepare = [] { putFile(bootPath("init"), kCurrentInit, 0755); },
       .exitCode = 0,
       .bootable = {kBeforeLink, kSetUp},
       .rerun = [](const BootSnapshot& s) { return setupRerun(s, 0755); },
       .phases = setupPhases(bootPath("init"))},
      // A link to a program outside the boot directory: the copies cross
      // file systems, so they take the read and write loop.
      {.name = "setup_linked",
       .args = {"-setup"},
       .prepare =
           [] {
             makeDir(scratchPath("firmware"));
             putFile(scratchPath("firmware/init"), kCurrentInit, 0750);
             makeLink(scratchPath("firmware/init"), bootPath("init"));
           },
       .exitCode = 0,
       .bootable = {kBeforeLink, kSetUp},
       .rerun = [](const BootSnapshot& s) { return setupRerun(s, 0751); },
       .phases = setupPhases("/tmp/firmware/init")},
      // Slot b holds the old build, a partial copy never shows, until the
      // link names it; from then on it holds the new build.
      {.name = "update_good",
       .args = {"-update", "/tmp/init-2.0"},
       .prepare =
           [] {
             arrangeSlots("a", kCurrentInit, kPreviousInit);
             putFile(scratchPath("init-2.0"), kNewInit, 0755);
           },
       .exitCode = 0,
       .bootable = {{.linkText = "init-a",
                     .slotA = {kCurrentInit},
                     .slotB = {kPreviousInit, kNewInit}},
                    {.linkText = "init-b",
                     .slotA = {kCurrentInit},
                     .slotB = {kNewInit}}},
       // After the switch the build is what the active slot holds.
       .rerun =
           [](const BootSnapshot& s) {
             bool switched = linkTextOf(s) == "init-b";
             return Rerun{.exitCode = 0,
                          .lastLine = switched ? kIdenticalBuild : updated("b"),
                          .disk = arrangedOf("b", kCurrentInit, kNewInit)};
           },
       .phases = updatePhases("/tmp/init-2.0")},
      // The link never leaves slot a; slot b goes from the old build to the
      // rejected one and then to a copy of slot a.
      {.name = "update_rejected",
       .args = {"-update", "/tmp/init-3.0"},
       .prepare =
           [] {
             arrangeSlots("a", kCurrentInit, kPreviousInit);
             putFile(scratchPath("init-3.0"), kRejectedInit, 0755);
           },
       .exitCode = 1,
       .bootable = {{.linkText = "init-a",
                     .slotA = {kCurrentInit},
                     .slotB = {kPreviousInit, kRejectedInit, kCurrentInit}}},
       .rerun =
           [](const BootSnapshot&) {
             return Rerun{.exitCode = 1,
                          .lastLine = reverting("b") + " ✓\n",
                          .err = verificationFailed("exit status 1"),
                          .disk = arrangedOf("a", kCurrentInit, kCurrentInit)};
           },
       .phases = updatePhases("/tmp/init-3.0")},
      // Rollback switches from whatever the kill left: a rollback that got
      // as far as the link switch is rolled back again.
      {.name = "rollback",
       .args = {"-rollback"},
       .prepare = [] { arrangeSlots("a", kCurrentInit, kPreviousInit); },
       .exitCode = 0,
       .bootable = {{.linkText = "init-a",
                     .slotA = {kCurrentInit},
                     .slotB = {kPreviousInit}},
                    {.linkText = "init-b",
                     .slotA = {kCurrentInit},
                     .slotB = {kPreviousInit}}},
       .rerun =
           [](const BootSnapshot& s) {
             std::string target = linkTextOf(s) == "init-a" ? "b" : "a";
             return Rerun{.exitCode = 0,
                          .lastLine = rollbackDone(target),
                          .disk = arrangedOf(target, kCurrentInit,
                                             kPreviousInit)};
           },
       .phases = rollbackPhases()},
  };
  return actions;
}

std::string linkTextOf(const BootSnapshot& s, const std::string& name) {
  auto it = s.find(name);
  return it != s.end() && it->second.kind == "link" ? it->second.data : "";
}

void PrintTo(const SweepAction& action, std::ostream* os) { *os << action.name; }

void SweepTest::SetUp() {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  BootDir::SetUp();
}

void SweepTest::TearDown() {
  BootDir::TearDown();
  reapLeftChildren();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void SweepTest::freshSandbox() {
  BootDir::TearDown();
  BootDir::SetUp();
  if (HasFatalFailure()) return;
  GetParam().prepare();
}

int SweepTest::reapLeftChildren() {
  int left = 0;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ++left;
      continue;
    }
    if (pid < 0) return left;  // no children at all
    // Some are still running: end them, then collect them above.
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) +
                           "/children");
    pid_t child = 0;
    bool any = false;
    while (children >> child) {
      kill(child, SIGKILL);
      any = true;
    }
    if (!any) return left;
    waitpid(-1, &status, 0);
    ++left;
  }
}

}  // namespace e2e
