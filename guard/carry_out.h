// SPDX-License-Identifier: GPL-2.0-or-later
// Carrying out the decision at boot: the digests a switch records, then
// the plan's writes and its switch of the live link, in order, each made
// durable before the next, on a boot directory remounted read-write for the
// moment when it is read-only.
#pragma once

#include "guard/decide.h"

// Reads the builds a switch goes between, for the digests its record keeps
// and its line shows (completeSwitch); a build that cannot be read has no
// digest. Nothing is read for a plan without a switch.
void takeSwitchDigests(BootPlan& plan);

// Logs the plan's lines, then makes its writes and switch. What then holds:
// PLAN, or, when a write or the switch it counts the boot with failed, the
// plan that writes nothing (planWithoutWrites), logged too. The decision is
// in the log before the first write, so that a power cut during the writes
// shows where it fell.
BootPlan carryOut(BootPlan plan, const BootScene& scene);
