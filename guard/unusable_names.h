// SPDX-License-Identifier: GPL-2.0-or-later
// What keeps a file of the guard (its state, its history) from being
// written: its name, or its staging name, held by something other than a
// regular file (a directory, a FIFO, a symbolic link, ...). A directory
// cannot be renamed over, a link would be written through, and the device
// would boot without counting its boots for ever. Such a thing is never
// deleted: it is moved aside under a name that says so, such as
// guard.state.unusable.N or guard.state.tmp.unusable.N, the first N that is
// free.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "guard/layout.h"

// A file the guard replaces whole, its staging name, and what it holds,
// for the line that tells of a move: "state", "history".
struct GuardFile {
  std::string_view path, tmpPath, holds;
};
inline constexpr GuardFile stateFile{guardStatePath, guardStateTmpPath, "state"};
inline constexpr GuardFile historyFile{guardHistoryPath, guardHistoryTmpPath, "history"};
inline constexpr GuardFile spentFile{guardSpentPath, guardSpentTmpPath, "record of spent boots"};

struct UnusableName {
  std::string path;
  std::string what;     // "a directory", ...
  std::string movedTo;  // where it goes
  std::string why;
  bool operator==(const UnusableName&) const = default;
};

// FILE's names that need moving, and where each would go; looks without
// changing anything.
std::vector<UnusableName> findUnusableNames(const GuardFile& file = stateFile);

// "PATH, WHAT, aside to MOVED_TO: why", after "moved" or "moves".
std::string describeMove(const UnusableName& name);

// Moves each aside, telling REPORT "moved ..." for each; "cannot move PATH
// aside: reason" when one cannot be.
Status moveAsideUnusableNames(const std::function<void(const std::string&)>& report,
                              const GuardFile& file = stateFile);
