// SPDX-License-Identifier: GPL-2.0-or-later
// The four actions a run can take. Each prints its own progress on standard
// output as it goes and returns its Status; the entry reports a failure as
// the run's single "ERROR: " line.
#pragma once

#include <string>

#include "base/error.h"

Status cmdSetup();
Status cmdUpdate(const std::string& path);
Status cmdRollback();
// Never fails: every problem shows in its output instead.
Status cmdStatus();
