// SPDX-License-Identifier: GPL-2.0-or-later
// The tool killed at every system call it makes, one run per call: the
// device must stay bootable at each point, and running the same action
// again must finish the job. What each action may leave, and what its rerun
// ends with, is on its record in sweep_actions.cc.
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/sweep_actions.h"
#include "support/boot_snapshot.h"
#include "support/case_name.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/staging_names.h"
#include "support/syscall_trace.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

bool slotFits(const BootSnapshot& s, const std::string& name,
              const std::vector<Content>& allowed) {
  auto it = s.find(name);
  if (it == s.end()) {
    return std::find(allowed.begin(), allowed.end(), std::nullopt) !=
           allowed.end();
  }
  const BootEntry& e = it->second;
  // Complete and executable by everyone, as the copy makes every slot.
  return e.kind == "file" && (e.mode & 0111) == 0111 &&
         std::find(allowed.begin(), allowed.end(), Content(e.data)) !=
             allowed.end();
}

// Empty when the directory is one the device boots from.
std::string bootProblem(const SweepAction& action, const BootSnapshot& before,
                        const BootSnapshot& s) {
  if (!s.contains("init")) return "init is missing";
  bool fits = false;
  for (const BootableState& state : action.bootable) {
    bool initFits = state.linkText ? s.at("init") == linkEntry(*state.linkText)
                                   : s.at("init") == before.at("init");
    fits = fits || (initFits && slotFits(s, "init-a", state.slotA) &&
                    slotFits(s, "init-b", state.slotB));
  }
  if (!fits) return "init and the slots are in no bootable state";
  if (auto it = s.find("init.slot"); it != s.end()) {
    if (it->second.kind != "file" ||
        (it->second.data != "a" && it->second.data != "b")) {
      return "the slot record is neither a nor b";
    }
  }
  for (const auto& [name, entry] : s) {
    static const std::set<std::string> known = {"init", "init-a", "init-b",
                                                "init.slot", "init.slot.tmp"};
    if (!known.contains(name) && !isCopyStagingName(name) &&
        !isLinkStagingName(name)) {
      return "unexpected entry " + name;
    }
  }
  return "";
}

// The last line of OUT, with its line end.
std::string lastLine(std::string_view out) {
  std::string_view body = out.substr(0, out.size() - out.ends_with('\n'));
  return std::string(out.substr(body.rfind('\n') + 1));
}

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

TEST_P(KillSweep, EveryCallLeavesABootableDeviceAndARerunFinishes) {
  if (std::string why = tracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (sanitizedBuild()) GTEST_SKIP() << "runs in the build without sanitizers";
  const SweepAction& action = GetParam();

  // The calls to kill at, from two recorded runs; a count that differs
  // between them depends on timing, and its higher invocations may not come.
  std::map<std::string, int> counts[2];
  RunResult clean;
  for (auto& roundCounts : counts) {
    freshSandbox();
    ASSERT_FALSE(HasFailure());
    TracedRun traced = traceTool(action.args);
    ASSERT_EQ(traced.result.exitCode, action.exitCode)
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
      RunResult result = runKilledAt(name, k, action.args);
      reapLeftChildren();
      if (result.abnormal != "signal 9") {
        // Only a call whose count depends on timing may not come at all;
        // then the run is the plain one.
        bool mayMiss = k > fewest[name] || kTimingDependent.contains(name);
        EXPECT_TRUE(mayMiss) << "the tool was not killed: "
                             << ::testing::PrintToString(result);
        EXPECT_EQ(result, clean);
        ++notReached;
        continue;
      }
      ++killed;

      const BootSnapshot afterKill = snapshotBoot();
      std::string problem = bootProblem(action, before, afterKill);
      EXPECT_EQ(problem, "") << ::testing::PrintToString(afterKill);

      RunResult status = run({"-status"});
      EXPECT_EQ(status.exitCode, 0) << ::testing::PrintToString(status);
      std::string link = linkTextOf(afterKill);
      if (link == "init-a" || link == "init-b") {
        EXPECT_NE(status.out.find("\n" + activeLine(link.substr(5)) + "\n"),
                  std::string::npos)
            << ::testing::PrintToString(status);
      }

      Rerun expected = action.rerun(afterKill);
      RunResult again = run(action.args);
      EXPECT_EQ(again.exitCode, expected.exitCode)
          << ::testing::PrintToString(again);
      EXPECT_EQ(lastLine(again.out), expected.lastLine)
          << ::testing::PrintToString(again);
      EXPECT_EQ(again.err, expected.err);
      // A staging copy a kill cut short goes as soon as a rerun copies
      // anything; a rerun that copies nothing leaves it. No other staging
      // name is ever left.
      const bool rerunCopied =
          again.out.find(kCreatingSlotA) != std::string::npos ||
          again.out.find(writingSlot("b")) != std::string::npos;
      BootSnapshot disk = expected.disk;
      for (const auto& [name, entry] : afterKill) {
        if (isCopyStagingName(name) && !rerunCopied) disk[name] = entry;
      }
      EXPECT_EQ(snapshotBoot(), disk);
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
            << (HasFailure() ? "; FAILURES above" : "; all bootable, all reruns finished")
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Actions, KillSweep, ::testing::ValuesIn(sweepActions()),
                         caseName<SweepAction>);

}  // namespace
}  // namespace e2e
