// SPDX-License-Identifier: GPL-2.0-or-later
// The tool killed at every system call it makes, one run per call: the
// device must stay bootable at each point, and running the same action
// again must finish the job.
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/boot_snapshot.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"
#include "e2e/sweep_actions.h"
#include "e2e/syscall_trace.h"

namespace e2e {
namespace {

using Content = std::optional<std::string>;  // none: the slot is absent
const Content kAbsent = std::nullopt;

// One way the directory may look after a kill: what "init" is and what each
// slot may hold.
struct BootableState {
  std::optional<std::string> linkText;  // none: init as it was before
  std::vector<Content> slotA, slotB;
};

// What running the action again must end with.
struct Rerun {
  int exitCode = 0;
  std::string lastLine;  // the last line on standard output
  std::string err;
  BootSnapshot disk;
};

struct KillCase {
  std::string action;
  std::vector<BootableState> bootable;
  Rerun (*rerun)(const BootSnapshot& afterKill);
};

std::string linkTextOf(const BootSnapshot& s) {
  auto it = s.find("init");
  return it != s.end() && it->second.kind == "link" ? it->second.data : "";
}

BootSnapshot arranged(std::string_view active, const BootEntry& a,
                      const BootEntry& b) {
  return {{"init", linkEntry("init-" + std::string(active))},
          {"init-a", a},
          {"init-b", b},
          {"init.slot", fileEntry(active, 0644)}};
}

Rerun setupRerun(const BootSnapshot& afterKill, mode_t slotMode) {
  // Once the link names slot a, both slots are complete and setup only
  // rewrites the record.
  bool linked = linkTextOf(afterKill) == "init-a";
  const BootEntry slot = fileEntry(kCurrentInit, slotMode);
  return {0,
          linked ? "✓ A/B structure already exists"
                 : "✓ Setup complete — active slot: a",
          "", arranged("a", slot, slot)};
}

const std::vector<KillCase>& killCases() {
  const BootableState beforeLink{std::nullopt,
                                 {kAbsent, kCurrentInit},
                                 {kAbsent, kCurrentInit}};
  const BootableState linked{"init-a", {kCurrentInit}, {kCurrentInit}};
  static const std::vector<KillCase> cases = {
      {"setup_plain", {beforeLink, linked},
       [](const BootSnapshot& s) { return setupRerun(s, 0755); }},
      {"setup_linked", {beforeLink, linked},
       [](const BootSnapshot& s) { return setupRerun(s, 0751); }},
      // Slot b holds the old build, a partial copy never shows, until the
      // link names it; from then on it holds the new build.
      {"update_good",
       {{"init-a", {kCurrentInit}, {kPreviousInit, kNewInit}},
        {"init-b", {kCurrentInit}, {kNewInit}}},
       [](const BootSnapshot& s) {
         // After the switch the build is what the active slot holds.
         bool switched = linkTextOf(s) == "init-b";
         return Rerun{0,
                      switched
                          ? "✓ Binary identical to active slot — nothing to do"
                          : "✓ Init updated — active slot: b",
                      "",
                      arranged("b", fileEntry(kCurrentInit, 0755),
                               fileEntry(kNewInit, 0755))};
       }},
      // The link never leaves slot a; slot b goes from the old build to the
      // rejected one and then to a copy of slot a.
      {"update_rejected",
       {{"init-a", {kCurrentInit}, {kPreviousInit, kRejectedInit, kCurrentInit}}},
       [](const BootSnapshot&) {
         return Rerun{1, "   Reverting slot b... ✓",
                      "ERROR: verification failed: exit status 1\n",
                      arranged("a", fileEntry(kCurrentInit, 0755),
                               fileEntry(kCurrentInit, 0755))};
       }},
      // Rollback switches from whatever the kill left: a rollback that got
      // as far as the link switch is rolled back again.
      {"rollback",
       {{"init-a", {kCurrentInit}, {kPreviousInit}},
        {"init-b", {kCurrentInit}, {kPreviousInit}}},
       [](const BootSnapshot& s) {
         std::string target = linkTextOf(s) == "init-a" ? "b" : "a";
         return Rerun{0, "✓ Rollback complete — active slot: " + target, "",
                      arranged(target, fileEntry(kCurrentInit, 0755),
                               fileEntry(kPreviousInit, 0755))};
       }},
  };
  return cases;
}

const KillCase& killCase(const std::string& action) {
  for (const KillCase& c : killCases()) {
    if (c.action == action) return c;
  }
  throw std::logic_error("no kill case for " + action);
}

bool slotFits(const BootSnapshot& s, const std::string& name,
              const std::vector<Content>& allowed) {
  auto it = s.find(name);
  if (it == s.end()) return std::find(allowed.begin(), allowed.end(), kAbsent) != allowed.end();
  const BootEntry& e = it->second;
  // Complete and executable by everyone, as the copy makes every slot.
  return e.kind == "file" && (e.mode & 0111) == 0111 &&
         std::find(allowed.begin(), allowed.end(), Content(e.data)) !=
             allowed.end();
}

// Empty when the directory is one the device boots from.
std::string bootProblem(const KillCase& c, const BootSnapshot& before,
                        const BootSnapshot& s) {
  if (!s.contains("init")) return "init is missing";
  bool fits = false;
  for (const BootableState& state : c.bootable) {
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

std::string lastLine(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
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
  const KillCase& c = killCase(action.name);

  // The calls to kill at, from two recorded runs; a count that differs
  // between them depends on timing, and its higher invocations may not come.
  std::map<std::string, int> counts[2];
  RunResult clean;
  for (auto& roundCounts : counts) {
    freshSandbox();
    ASSERT_FALSE(HasFailure());
    TracedRun traced = traceTool(action.args);
    ASSERT_EQ(traced.result.exitCode, c.action == "update_rejected" ? 1 : 0)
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
      std::string problem = bootProblem(c, before, afterKill);
      EXPECT_EQ(problem, "") << ::testing::PrintToString(afterKill);

      RunResult status = run({"-status"});
      EXPECT_EQ(status.exitCode, 0) << ::testing::PrintToString(status);
      std::string link = linkTextOf(afterKill);
      if (link == "init-a" || link == "init-b") {
        EXPECT_NE(status.out.find("\nActive slot: " + link.substr(5) + "\n"),
                  std::string::npos)
            << ::testing::PrintToString(status);
      }

      Rerun expected = c.rerun(afterKill);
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
          again.out.find("Creating slot A... ") != std::string::npos ||
          again.out.find("1. Writing to slot ") != std::string::npos;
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
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
