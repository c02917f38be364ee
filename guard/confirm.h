// SPDX-License-Identifier: GPL-2.0-or-later
// Recording that a build is good: `confirm`, run once a boot is healthy, and
// `adopt`, run once when the guard is installed on a device that already
// runs a build. Each prints what it did on standard output and returns its
// failure, which the entry prints as one line.
#pragma once

#include <string>

#include "base/error.h"

// Confirms the build this boot started, which must be the one the live link
// names. Writes nothing, and succeeds, when it is confirmed already. Hands
// the watchdog back as configured after the confirmation of a trial.
// BY names what confirms, for the history: "confirm", or "check".
Status cmdConfirm(const std::string& by = "confirm");

// Confirms the build the live link names, when the guard has no state yet.
Status cmdAdopt();
