// SPDX-License-Identifier: GPL-2.0-or-later
// The guard's version, as `--version` prints it, and as it stands in the
// guard's own binary, where another guard reads it without running the
// program: what `stage` records of a candidate.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// "slotflip-guard v1.1.0".
std::string_view guardVersion();

// The version marked in the program at PATH; "-" when it has no mark (a
// program that is no slotflip-guard, or one older than the mark).
Result<std::string> markedVersion(const std::string& path);
