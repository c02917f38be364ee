// SPDX-License-Identifier: GPL-2.0-or-later
// The five state-changing runs that the kill and error sweeps repeat, each
// with the boot directory it starts from and the programs involved. The
// programs print nothing, so that everything on the tool's standard output
// is the tool's own and can be told from the system calls that wrote it.
#pragma once

#include <string>
#include <vector>

#include "e2e/sandbox.h"

namespace e2e {

// The running init before the action, the build before that (in slot b),
// a build that passes its trial and one that fails it. The first and the
// new build are the same size, so telling them apart takes their digests.
inline const std::string kCurrentInit = "#!/bin/sh\n# init 1.0\nexit 0\n";
inline const std::string kPreviousInit = "#!/bin/sh\n# init 0.9\nexit 0\n";
inline const std::string kNewInit = "#!/bin/sh\n# init 2.0\nexit 0\n";
inline const std::string kRejectedInit = "#!/bin/sh\n# init 3.0\nexit 1\n";

struct SweepAction {
  std::string name;
  std::vector<std::string> args;
  void (*prepare)();
};

// setup_plain, setup_linked, update_good, update_rejected, rollback.
const std::vector<SweepAction>& sweepActions();

// gtest parameter names.
void PrintTo(const SweepAction& action, std::ostream* os);

// A sweep runs the action many times, each in a fresh sandbox. The test
// process is made the subreaper of everything it starts, so a trial child
// that the tool leaves behind ends up as the test's own child and is seen.
class SweepTest : public BootDir,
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
