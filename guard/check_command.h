// SPDX-License-Identifier: GPL-2.0-or-later
// `slotflip-guard check`: the health checks of this boot, one at a time,
// then the confirmation when every required one has passed. On a trial
// boot a required check that fails ends the trial at once, by the
// deadline's clean restart, once its failure is recorded. On any other boot
// nothing falls back: the results go to /run, and the record changes only
// when the set of failing required checks does. The hooks run around it:
// red.d once after a fallback or a switch away from a trial, green.d after
// a trial's confirmation.
#pragma once

#include <chrono>

#include "base/error.h"
#include "guard/config.h"

Status cmdCheck();

// How many checks there are, and how long after the build's start they
// may all have run at the latest, required and wanted together.
struct ChecksWorstCase {
  size_t checks = 0;
  std::chrono::seconds end{0};
};
ChecksWorstCase checksWorstCase(const GuardConfig& config);
