// SPDX-License-Identifier: GPL-2.0-or-later
// How the boot before this one ended, when it was a trial that did not
// confirm, as far as this boot can tell: a reset by the watchdog, which
// its driver reports in sysfs (bootstatus), or a kernel panic that left a
// record in pstore after the attempt was counted. The device is never
// opened (opening starts most watchdogs), and sysfs and pstore are mounted
// only for the moment when the kernel has not mounted them yet. Nothing
// here is guessed: without such a sign the answer is empty, and the history
// says that the attempt ended without confirmation, for a reason not known.
#pragma once

#include <string>

#include "guard/decide.h"

// "because required check 50-modem failed: exit status 1" (what the
// checks or the deadline's watcher recorded of the attempt), "in a watchdog
// reset", "in a kernel panic (its record in pstore)", or empty; for the
// history only.
std::string lastBootEnding(const BootScene& scene);
