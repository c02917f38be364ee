// SPDX-License-Identifier: GPL-2.0-or-later
// What turns a failed trial boot into a reboot, armed by the guard before it
// starts the build on trial: the kernel restarts after a panic (an init that
// exits), the watchdog restarts a machine that hangs, and a small process
// restarts one that runs but is not confirmed in time. Each part that
// cannot be armed is logged, and the others are armed all the same.
#pragma once

#include <chrono>

#include "guard/build_id.h"
#include "guard/config.h"
#include "slots/slots.h"

void armTrial(const GuardConfig& config, Slot slot, const BuildId& build);

// Makes a kernel panic restart the machine after WAIT, whatever the
// command line said: how the restarts slow down when no build is left to
// boot (the plan's line says so already).
void setPanicRestart(std::chrono::seconds wait);

// The deadline's watcher, run in a process of its own: it returns when
// BUILD is confirmed in SLOT, and otherwise asks for a clean reboot at
// DEADLINE (on the clock of sinceBoot) and forces one after the grace
// period.
void watchDeadline(const GuardConfig& config, Slot slot, const BuildId& build,
                   std::chrono::nanoseconds deadline);
