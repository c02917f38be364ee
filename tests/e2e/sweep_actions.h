// SPDX-License-Identifier: GPL-2.0-or-later
// The actions that the kill and error sweeps repeat: each one's model from
// tests/support/action_model.h (its start state, what it may leave, what a
// rerun finishes), and the phases of its dialogue that the error sweep
// needs. The builds print nothing, so that everything on the tool's
// standard output is the tool's own and can be told from the system calls
// that wrote it. A new step in an action's dialogue is a new Step of its
// phases here; the error sweep then tries every call the step makes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/action_model.h"
#include "support/boot_snapshot.h"
#include "support/builds.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace e2e {

// --- What the error sweep expects. ----------------------------------------

// The operations an action is made of, each with its own system calls.
enum class Op {
  setupLookup,    // what init is and where its link chain ends
  updateCheck,    // the build exists; which slot is active
  rollbackCheck,  // the target exists; which slot is active
  identity,       // whether the build equals the active slot
  copy,           // a staged copy renamed onto a slot
  trial,          // the build run with -version
  swap,           // the live link replaced
  record,         // the record rewritten
};

// How an operation's error reaches the user.
enum class Surface {
  fatal,           // "ERROR: " with the step's context
  trialFailure,    // the trial fails: FAILED, the slot is restored
  restoreWarning,  // the restore after a failed trial fails
  recordWarning,   // the switch stands, the record is stale
};

// The directory after a failure, from the one before the run and the one a
// run without failure leaves.
using DiskRule = support::BootSnapshot (*)(support::BootSnapshot before,
                                           support::BootSnapshot after);

struct Step {
  Op op;
  std::string from, to;  // a copy's source and destination; a check's path
  std::string wrap;      // the context put before the lower error, if any
  Surface surface;
  DiskRule disk;
};

// Calls made after a progress line that opens a phase belong to one of its
// steps, whichever claims the call.
struct Phase {
  std::string opensWith;
  std::vector<Step> steps;
};

// --- The actions. -----------------------------------------------------------

struct SweepAction : support::ActionModel {
  // The error sweep's phases of the dialogue, in order; none for an action
  // of several runs, which the error sweep leaves out.
  std::vector<Phase> phases;
};

// The builds every sweep installs in the scratch directory.
const support::Builds& sweepBuilds();

// Every action of the model, for the kill sweep.
const std::vector<SweepAction>& sweepActions();
// The actions of one run, with their phases, for the error sweep.
std::vector<SweepAction> errorSweepActions();

// Runs INVOCATION as it is started on a device, with the tool under test.
support::RunResult runInvocation(const support::Invocation& invocation);

// gtest parameter names.
void PrintTo(const SweepAction& action, std::ostream* os);

// A sweep runs the action many times, each in a fresh sandbox. The test
// process is made the subreaper of everything it starts, so a trial child
// that the tool leaves behind ends up as the test's own child and is seen.
class SweepTest : public support::BootDir,
                  public ::testing::WithParamInterface<SweepAction> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // New, empty mounts, the builds, then the action's starting state.
  void freshSandbox();
  // Reaps the children that runs left behind (killing any still running)
  // and returns how many there were.
  int reapLeftChildren();
};

}  // namespace e2e
