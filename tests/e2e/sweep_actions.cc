// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/sweep_actions.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/builds.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

// --- After a failed call. ---------------------------------------------------

BootSnapshot keepBefore(BootSnapshot before, BootSnapshot) { return before; }
// For a failure while slot B is created: slot A is already complete, and everything else is as
// before the run. at() throws if the finished run left no init-a.
BootSnapshot withSlotA(BootSnapshot before, BootSnapshot after) {
  before["init-a"] = after.at("init-a");
  return before;
}
// For a failed link swap in setup: both slots are written, but init is still what it was.
BootSnapshot withSlots(BootSnapshot before, BootSnapshot after) {
  before["init-a"] = after.at("init-a");
  before["init-b"] = after.at("init-b");
  return before;
}
// For a failed record in setup: the run's full outcome except init.slot, which had no earlier
// version to keep.
BootSnapshot withoutRecord(BootSnapshot, BootSnapshot after) {
  after.erase("init.slot");
  return after;
}
// For a failed swap in an update: the new build stays in slot b while the live link and the record
// are untouched.
BootSnapshot withTriedBuild(BootSnapshot before, BootSnapshot) {
  before["init-b"] = fileEntry(sweepBuilds()["N"], 0755);
  return before;
}
// The restore copies the active slot over slot b, so b ends up equal to init-a, mode included, and
// not to what it held before the update.
BootSnapshot withRestoredSlot(BootSnapshot before, BootSnapshot) {
  before["init-b"] = before.at("init-a");
  return before;
}
// For a failed restore: slot b still holds the build that did not pass its trial.
BootSnapshot withRejectedBuild(BootSnapshot before, BootSnapshot) {
  before["init-b"] = fileEntry(sweepBuilds()["R"], 0755);
  return before;
}
// The link has already moved but init.slot keeps its old entry. The start state must have a
// record, or at() throws; setup therefore uses withoutRecord.
BootSnapshot withStaleRecord(BootSnapshot before, BootSnapshot after) {
  after["init.slot"] = before.at("init.slot");
  return after;
}

// Steps stand in the order setup performs them, and each disk rule adds what the earlier steps
// completed. The swap and the record print no heading of their own, so they belong to the phase
// that creating slot B opens.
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

// Assumes slot a is active and b is the target. One list serves both builds: an accepted build
// goes from the trial to activation, a rejected one from the trial to the revert. A failed copy
// leaves the directory as it was, because a slot is replaced only by the final rename.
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

// Rollback writes no slot, so until the swap succeeds the directory is unchanged; after that only
// the record can be stale.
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

// Built once, on first use, so the models, the disk rules and every sandbox work from the same
// builds.
const Builds& sweepBuilds() {
  static const Builds builds = smallBuilds(kScratchDir);
  return builds;
}

const std::vector<SweepAction>& sweepActions() {
  static const std::vector<SweepAction> actions = [] {
    const Builds& b = sweepBuilds();
    // The keys must equal the models' names. A model without an entry gets no phases, and
    // errorSweepActions then leaves it out.
    const std::map<std::string, std::vector<Phase>> phases = {
        {"setup_plain", setupPhases(bootPath("init"))},
        {"setup_linked", setupPhases(b.firmwareInit())},
        {"update_good", updatePhases(b.path("N"))},
        {"update_rejected", updatePhases(b.path("R"))},
        {"rollback", rollbackPhases()},
    };
    std::vector<SweepAction> list;
    for (ActionModel& model : actionModels(b)) {
      auto it = phases.find(model.name);
      // The lookup comes first because the move may empty model.name; the second member reads only
      // the iterator.
      list.push_back({std::move(model),
                      it == phases.end() ? std::vector<Phase>{} : it->second});
    }
    return list;
  }();
  return actions;
}

std::vector<SweepAction> errorSweepActions() {
  std::vector<SweepAction> list;
  for (const SweepAction& action : sweepActions())
    if (!action.phases.empty()) list.push_back(action);
  return list;
}

RunResult runInvocation(const Invocation& invocation) {
  if (invocation.program != kToolProgram ||
      invocation.start != Start::command) {
    // Marks the test as failed without ending it, so the caller carries on with an empty result.
    ADD_FAILURE() << "no way to start " << invocation.program << " here";
    return {};
  }
  return run(invocation.args);
}

void PrintTo(const SweepAction& action, std::ostream* os) { *os << action.name; }

void SweepTest::SetUp() {
  // Must be set before anything is started: an orphaned descendant then passes to this process
  // instead of to init, and waitpid can see it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  BootDir::SetUp();
}

void SweepTest::TearDown() {
  BootDir::TearDown();
  // Reaping comes before the subreaper role is given up, so that orphans appearing meanwhile still
  // arrive here.
  reapLeftChildren();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void SweepTest::freshSandbox() {
  // SetUp has already made one sandbox, so it is taken down first. The calls name BootDir to leave
  // the subreaper setting alone.
  BootDir::TearDown();
  BootDir::SetUp();
  // A fatal assertion only returns from the function it is in, so a failed SetUp has to be noticed
  // here before anything is written.
  if (HasFatalFailure()) return;
  installBuilds(sweepBuilds());
  GetParam().prepare(kBootDir, sweepBuilds());
}

int SweepTest::reapLeftChildren() {
  int left = 0;
  for (;;) {
    int status = 0;
    // With WNOHANG, a positive result is a child that has ended, 0 means some are still running,
    // and a negative one ends the loop.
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
    // With no child listed there is nothing to kill, and the blocking wait below could hang.
    if (!any) return left;
    // Blocks until one killed child is collected; the loop then takes the rest, including orphans
    // the killed ones left. With one ended child and two running, the count goes 1, 2, 3.
    waitpid(-1, &status, 0);
    ++left;
  }
}

}  // namespace e2e
