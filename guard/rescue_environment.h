// SPDX-License-Identifier: GPL-2.0-or-later
// What the rescue program is told when it starts as process 1, beside the
// boot record: why it starts, what the link and each slot hold, and the
// history, so that it can report the device's state without reading the
// guard's files:
//   SLOTFLIP_RESCUE_REASON   why no build is left to boot
//   SLOTFLIP_RESCUE_LINK     the slot the live link names, or empty
//   SLOTFLIP_RESCUE_SLOT_A   "sha256:DIGEST, N boots" or "none" (and _B)
//   SLOTFLIP_RESCUE_HISTORY  the last entries of the history, one a line,
//                            as `slotflip-guard history --script` prints them
#pragma once

#include <string>
#include <vector>

#include "guard/decide.h"

std::vector<std::string> rescueEnvironment(const BootScene& scene, const BootPlan& plan);
