// SPDX-License-Identifier: GPL-2.0-or-later
// The line the sweeps compare the boot guard's state by: a confirmation or a
// trial counts only for the build its slot holds now.
#include "support/guard_summary.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "guard/state.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace support {
namespace {

BuildId idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return buildIdOf(st);
}

TEST(GuardSummary, NamesWhatTheGuardActsOn) {
  ScratchDir dir;
  EXPECT_EQ(guardSummary(dir.path()), "none");
  putFile(dir / "init-a", "C", 0755);
  putFile(dir / "init-b", "N", 0755);
  GuardState state;
  state.confirmedIn(Slot::a) = ConfirmedBuild{idOf(dir / "init-a"), std::string(64, 'a')};
  state.trialIn(Slot::a) = Trial{idOf(dir / "init-a"), 4};
  state.trialIn(Slot::b) = Trial{idOf(dir / "init-b"), 2};
  state.lastFallback = Fallback{false, 1, Slot::b, "", Slot::a, "", 3};
  putFile(dir / "guard.state", formatState(state));
  EXPECT_EQ(guardSummary(dir.path()),
            "confirmed a; trial a 4; trial b 2; fallback pending b to a");

  // Another build in slot b: its trial is no longer this one's.
  putFile(dir / "init-b.new", "M", 0755);
  ASSERT_EQ(rename((dir / "init-b.new").c_str(), (dir / "init-b").c_str()), 0);
  EXPECT_EQ(guardSummary(dir.path()), "confirmed a; trial a 4; fallback pending b to a");

  putFile(dir / "guard.state", "slotflip-guard state 1\ntrial\n");
  EXPECT_EQ(guardSummary(dir.path()), "unreadable: line 2: unexpected line");
  putFile(dir / "guard.state", "slotflip-guard state 1\n");
  EXPECT_EQ(guardSummary(dir.path()), "empty");
}

}  // namespace
}  // namespace support
