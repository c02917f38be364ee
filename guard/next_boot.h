// SPDX-License-Identifier: GPL-2.0-or-later
// What the next boot will do, as `plan` tells it, derived from the decision
// and from what the guard saw alone: the first program of the plan that
// will start (a slot's build where the scene shows one, the live link only
// when it leads to a program, the stock init last), what the boot counts,
// and what starts instead when a write the plan depends on fails. The
// decision's property test holds this to the boots it simulates.
#pragma once

#include <cstdint>
#include <optional>

#include "guard/decide.h"

struct NextBoot {
  BootPlan plan;
  Program starts;  // the first of plan.programs that will run
  // The boot's number in its slot, as the plan counts it; 0 when not
  // counted.
  int64_t boot = 0;
  bool writes = false;
  // What holds when a write or the switch fails in a way that changes what
  // starts (planWithoutWrites), and what it starts; none when no failure
  // can change it.
  std::optional<BootPlan> unwritable;
  std::optional<Program> startsIfUnwritable;
};

// PLAN is planBoot(SCENE), with the switch's digests where they are known.
NextBoot foreseeBoot(const BootScene& scene, BootPlan plan);

// The first program of PROGRAMS that SCENE shows will run.
Program firstThatRuns(const BootScene& scene, const std::vector<Program>& programs);
