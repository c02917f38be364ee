// SPDX-License-Identifier: GPL-2.0-or-later
// The five state-changing runs that the kill and error sweeps repeat, each
// on one record: the boot directory it starts from, and what each sweep
// expects of it. The builds print nothing, so that everything on the tool's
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

#include "support/boot_snapshot.h"
#include "support/sandbox.h"

namespace e2e {

// --- What the kill sweep expects. -----------------------------------------

using Content = std::optional<std::string>;  // none: the slot is absent

// One way the directory may look after a kill: what "init" is and what each
// slot may hold.
struct BootableState {
  std::optional<std::string> linkText;  // none: init as it was before
  std::vector<Content> slotA, slotB;
};

// What running the action again after a kill must end with.
struct Rerun {
  int exitCode = 0;
  std::string lastLine;  // the last line on standard output, with its end
  std::string err;
  support::BootSnapshot disk;
};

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

struct SweepAction {
  std::string name;
  std::vector<std::string> args;
  void (*prepare)();
  int exitCode;  // of a run that nothing disturbs
  // The kill sweep: every state a kill may leave, and the rerun's result.
  std::vector<BootableState> bootable;
  Rerun (*rerun)(const support::BootSnapshot& afterKill);
  // The error sweep: the dialogue's phases, in order.
  std::vector<Phase> phases;
};

// setup_plain, setup_linked, update_good, update_rejected, rollback.
const std::vector<SweepAction>& sweepActions();

// The text of the link at NAME in S, or "" when it is no link.
std::string linkTextOf(const support::BootSnapshot& s,
                       const std::string& name = "init");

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

  // New, empty mounts, then the action's starting state.
  void freshSandbox();
  // Reaps the children that runs left behind (killing any still running)
  // and returns how many there were.
  int reapLeftChildren();
};

}  // namespace e2e
