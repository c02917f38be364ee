// SPDX-License-Identifier: GPL-2.0-or-later
// What turns a failed trial boot into a reboot, armed by the guard before it
// starts the build on trial: the kernel restarts after a panic (an init that
// exits), the watchdog restarts a machine that hangs, and a small process
// restarts one that runs but is not confirmed in time. Each part that
// cannot be armed is logged, and the others are armed all the same.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "guard/build_id.h"
#include "guard/config.h"
#include "slots/slots.h"

void armTrial(const GuardConfig& config, Slot slot, const BuildId& build);

// Makes a kernel panic restart the machine after WAIT, whatever the
// command line said: how the restarts slow down when no build is left to
// boot (the plan's line says so already).
void setPanicRestart(std::chrono::seconds wait);

// What a trial's watcher waits for (the confirmation of a build, the
// promotion of a candidate guard): whether it has come; whether the trial
// has ended otherwise, the restart asked for already (by a failed check),
// after doing what that needs (none: never); what to record at the
// deadline before the restart (none: nothing); and the lines logged as
// the watcher starts and when the deadline passes first.
struct Awaited {
  std::function<bool()> arrived;
  std::function<bool()> endedOtherwise;
  std::function<void()> beforeRestart;
  std::string watched, late;
};

// What arming set, so that it can be taken back.
struct Armed {
  bool panicReboot = false;  // the panic setting was 0 and is now panic_reboot
  bool watchdog = false;
  std::optional<pid_t> watcher;
};

// Arms as armTrial does, the watcher waiting for AWAITED.
Armed armTrialAwaiting(const GuardConfig& config, const Awaited& awaited);
// Takes back what ARMED says was set: the watcher ends, the watchdog stops
// and a panic is left standing again; each part that cannot be is logged.
void disarm(const Armed& armed);

// The deadline's watcher, run in a process of its own: it returns once
// AWAITED has arrived (or the trial ended otherwise), and otherwise asks
// for a clean reboot at DEADLINE (on the clock of sinceBoot) and forces
// one after the grace period.
void watchDeadline(const GuardConfig& config, const Awaited& awaited,
                   std::chrono::nanoseconds deadline);
