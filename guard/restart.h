// SPDX-License-Identifier: GPL-2.0-or-later
// The clean restart that ends a trial which cannot succeed: the reboot
// command is asked first, and the machine is restarted by force when it
// has not gone down after the grace period. The deadline's watcher and a
// failed required check end a trial this same way.
#pragma once

#include "guard/config.h"

// Returns only if the kernel refuses the forced restart.
void restartMachine(const GuardConfig& config);
// The second half alone, for a restart someone else has asked for: waits
// WAIT, then restarts the machine by force.
void restartByForceAfter(std::chrono::seconds wait);
