// SPDX-License-Identifier: GPL-2.0-or-later
// The health checks a systemd device already has: the units
// boot-complete.target requires. When one fails the target fails, and a
// confirmation unit that required it would never run; `check`, ordered
// after the target without requiring it, asks systemd which have failed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

struct FailedUnit {
  std::string name;    // "app-health.service"
  std::string result;  // systemd's word for why: "exit-code", "timeout", ...
  bool operator==(const FailedUnit&) const = default;
};

// Whether systemd is the init that runs.
bool systemdRuns();

// The failed units among those boot-complete.target requires, from
// systemctl's answers (SHOW_REQUIRES: "systemctl show -p Requires --value
// boot-complete.target"; SHOW_UNITS: "systemctl show -p Id -p ActiveState
// -p Result" of those).
std::vector<std::string> parseRequires(const std::string& showRequires);
std::vector<FailedUnit> parseFailedUnits(const std::string& showUnits);

// Asks systemctl; "cannot ask systemd ...: reason" when that fails.
Result<std::vector<FailedUnit>> failedRequiredUnits();
