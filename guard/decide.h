// SPDX-License-Identifier: GPL-2.0-or-later
// The guard's decision at boot, as a plain function of what it sees: which
// program to start (and what to try after it), what to write first, whether
// to switch the live link, and whether to arm what turns a failure into a
// reboot. No state leads to a reboot loop: only a trial boot whose attempt
// is recorded arms anything, and a build has only so many of those.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guard/boot_record.h"
#include "guard/build_id.h"
#include "guard/state.h"
#include "slots/slots.h"

struct BootScene {
  // The slot the live link names; none when it cannot be read or names no
  // slot, with the reason in linkProblem.
  std::optional<Slot> linkSlot;
  std::string linkProblem;
  // Each slot's build when it is an executable file (slot a, slot b), with
  // the reason when it is not.
  std::array<std::optional<BuildId>, 2> builds;
  std::array<std::string, 2> buildProblems;
  GuardState state;  // empty when there is none or it cannot be read
  int attempts = 3;
  int64_t now = 0;  // seconds since 1970
  // The digest of the live link's build, taken only when the guard falls
  // back from it; empty when it cannot be read.
  std::function<std::string()> digestOfLinkBuild;

  const std::optional<BuildId>& buildIn(Slot slot) const;
  // Whether SLOT holds an executable build confirmed there.
  bool confirmedBuildIn(Slot slot) const;
};

// A program to start, and what the init is told it is.
struct Program {
  std::string path;
  BootRecord record;
  bool operator==(const Program&) const = default;
};

struct BootPlan {
  BootKind kind = BootKind::confirmed;
  std::optional<GuardState> before;  // written first
  std::optional<Slot> switchTo;      // then the live link is switched here
  std::optional<GuardState> after;   // and then this is written
  bool arm = false;                  // panic reboot, watchdog, deadline
  std::vector<Program> programs;     // started in this order until one runs
  std::vector<std::string> notes;    // lines for the kernel log
};

BootPlan planBoot(const BootScene& scene);

// What to start, with nothing armed and nothing more written, when the
// plan's writes or its switch failed for WHY: a confirmed build where there
// is one, so that an attempt that cannot be counted is never spent.
BootPlan planWithoutWrites(const BootScene& scene, const std::string& why);
