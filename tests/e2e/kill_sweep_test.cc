// SPDX-License-Identifier: GPL-2.0-or-later
// The tool killed at every system call it makes, one run per call: the
// device must stay bootable at each point, a success the tool reported
// before the kill must stand, and running the same action again must finish
// the job. What each action may leave, and what its rerun ends with, is its
// model's (support/action_model.h). An action of several runs is killed in
// its last; the runs before it are killed as actions of their own.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/sweep_actions.h"
#include "support/action_model.h"
#include "support/boot_snapshot.h"
#include "support/case_name.h"
#include "support/sandbox.h"
#include "support/syscall_trace.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

// The trial's wait loop polls until the child has ended, so how often it
// calls these depends on how fast the child runs.
const std::set<std::string> kTimingDependent = {"wait4", "rt_sigtimedwait"};

// A build checked by AddressSanitizer makes hundreds of extra calls while
// its runtime starts, and a process killed outright reports nothing, so
// there the sweep would only repeat the plain build's, many times slower.
constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

using KillSweep = SweepTest;

// Runs the action's runs before its last, which nothing disturbs, and
// returns what they printed.
std::string runEarlier(const SweepAction& action) {
  std::string out;
  for (size_t i = 0; i + 1 < action.runs.size(); ++i) {
    RunResult r = runInvocation(action.runs[i]);
    EXPECT_EQ(r.exitCode, action.runs[i].exitCode)
        << ::testing::PrintToString(r);
    out += r.out;
  }
  return out;
}

TEST_P(KillSweep, EveryCallLeavesABootableDeviceAndARerunFinishes) {
  if (std::string why = tracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (sanitizedBuild()) GTEST_SKIP() << "runs in the build without sanitizers";
  const SweepAction& action = GetParam();
  const Invocation& last = action.runs.back();
  ASSERT_EQ(last.program, kToolProgram) << "only the tool runs under strace";

  // The calls to kill at, from two recorded runs; a count that differs
  // between them depends on timing, and its higher invocations may not come.
  std::map<std::string, int> counts[2];
  RunResult clean;
  for (auto& roundCounts : counts) {
    freshSandbox();
    runEarlier(action);
    ASSERT_FALSE(HasFailure());
    TracedRun traced = traceTool(last.args);
    ASSERT_EQ(traced.result.exitCode, last.exitCode)
        << ::testing::PrintToString(traced.result);
    clean = traced.result;
    roundCounts = callCounts(traced.calls);
  }
  std::map<std::string, int> fewest, most;
  for (const auto& roundCounts : counts) {
    for (const auto& [name, count] : roundCounts) {
      most[name] = std::max(most[name], count);
    }
  }
  for (const auto& [name, count] : most) {
    fewest[name] = std::min(counts[0][name], counts[1][name]);
  }
  // The tool's own execve is done before strace counts calls.
  most.erase("execve");

  int points = 0, killed = 0, notReached = 0, pointsAfterFailure = 0;
  for (const auto& [name, count] : most) {
    for (int k = 1; k <= count && pointsAfterFailure < 10; ++k) {
      ++points;
      SCOPED_TRACE("killed at " + name + " #" + std::to_string(k));
      freshSandbox();
      ASSERT_FALSE(HasFatalFailure());
      const BootSnapshot before = snapshotBoot();
      const std::string printedBefore = runEarlier(action);
      RunResult result = runKilledAt(name, k, last.args);
      reapLeftChildren();
      if (result.abnormal != "signal 9") {
        // Only a call whose count depends on timing may not come at all;
        // then the run is the plain one.
        bool mayMiss = k > fewest[name] || kTimingDependent.contains(name);
        EXPECT_TRUE(mayMiss)
            << "the tool was not killed: " << ::testing::PrintToString(result);
        EXPECT_EQ(result, clean);
        ++notReached;
        continue;
      }
      ++killed;

      const BootSnapshot afterKill = snapshotBoot();
      EXPECT_EQ(bootProblem(action, Interruption::kill, before, afterKill), "")
          << ::testing::PrintToString(afterKill);
      EXPECT_EQ(
          promiseProblem(action, printedBefore + result.out, before, afterKill),
          "")
          << ::testing::PrintToString(afterKill);
      EXPECT_EQ(statusProblem(run({"-status"}), afterKill), "");

      const Finish expected = action.rerun(sweepBuilds(), afterKill);
      RunResult again;
      std::string rerunOut;
      for (const Invocation& invocation : action.runs) {
        again = runInvocation(invocation);
        rerunOut += again.out;
        EXPECT_EQ(again.exitCode, invocation.exitCode)
            << ::testing::PrintToString(again);
      }
      EXPECT_EQ(lastLine(again.out), expected.lastLine)
          << ::testing::PrintToString(again);
      EXPECT_EQ(again.err, expected.err);
      EXPECT_EQ(snapshotBoot(),
                expectedAfterRerun(expected, afterKill, rerunOut));
      EXPECT_EQ(reapLeftChildren(), 0) << "the rerun left a child behind";
      if (HasFailure()) ++pointsAfterFailure;
    }
  }

  RecordProperty("kill_points", points);
  RecordProperty("killed", killed);
  std::cout << "[ kill sweep ] " << action.name << ": " << points
            << " kill points, " << killed << " killed there"
            << (notReached ? ", " + std::to_string(notReached) +
                                 " timing-dependent calls not reached"
                           : "")
            << (HasFailure()
                    ? "; FAILURES above"
                    : "; all bootable, successes kept, all reruns finished")
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Actions, KillSweep,
                         ::testing::ValuesIn(sweepActions()),
                         caseName<SweepAction>);

}  // namespace
}  // namespace e2e
