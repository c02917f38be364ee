// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/sweep_actions.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "e2e/files.h"

namespace e2e {

const std::vector<SweepAction>& sweepActions() {
  static const std::vector<SweepAction> actions = {
      {"setup_plain", {"-setup"},
       [] { writeFile(bootPath("init"), kCurrentInit, 0755); }},
      // A link to a program outside the boot directory: the copies cross
      // file systems, so they take the read and write loop.
      {"setup_linked", {"-setup"},
       [] {
         makeDir(scratchPath("firmware"));
         writeFile(scratchPath("firmware/init"), kCurrentInit, 0750);
         makeSymlink(scratchPath("firmware/init"), bootPath("init"));
       }},
      {"update_good", {"-update", "/tmp/init-2.0"},
       [] {
         arrangeSlots("a", kCurrentInit, kPreviousInit);
         writeFile(scratchPath("init-2.0"), kNewInit, 0755);
       }},
      {"update_rejected", {"-update", "/tmp/init-3.0"},
       [] {
         arrangeSlots("a", kCurrentInit, kPreviousInit);
         writeFile(scratchPath("init-3.0"), kRejectedInit, 0755);
       }},
      {"rollback", {"-rollback"},
       [] { arrangeSlots("a", kCurrentInit, kPreviousInit); }},
  };
  return actions;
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
