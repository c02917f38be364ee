// SPDX-License-Identifier: GPL-2.0-or-later
// `stage PATH`: makes a new guard the candidate, to be tried as process 1
// at the next confirmed boot before it may replace the trusted guard at
// the kernel's path. The file must be an executable ELF program for this
// machine; it is copied beside the trusted guard under a staging name,
// synced, renamed into place and the directory synced, and then the
// candidate record is written, durably.
#pragma once

#include <string>

#include "base/error.h"

// How `stage` ends: its exit status.
enum class StageOutcome {
  staged = 0,       // staged, or nothing to stage (the trusted or the candidate already)
  failed = 1,       // not a program for this machine, or a step failed
  trialPending = 3, // refused: the build the live link names is not confirmed
  notArranged = 4,  // refused: the live link names no slot, so no boot is a confirmed one
};

// Prints what it did, or one line saying why not; the outcome.
StageOutcome cmdStage(const std::string& path);

// `unstage`: withdraws the pending candidate guard, which no boot tries
// then: its record says it was dropped by hand, and its file goes. Prints
// what it did; nothing to withdraw is no failure.
Status cmdUnstage();
