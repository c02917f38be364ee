// SPDX-License-Identifier: GPL-2.0-or-later
// What the guard looks at before it decides (decide.h): the live link, the
// slots, its state, and for the random choice a coin. A confirmed build is
// recognised by its identity; only when that no longer matches, on a boot
// that is not an ordinary confirmed one, is a slot of the right size read
// whole, to tell a copy of the confirmed build (an image, a restore) from
// another build. Process 1 and the commands that say what it will do
// (status, plan) look through this same code; status also looks for a copy
// of a confirmed build in the slot a fallback would go to.
#pragma once

#include "guard/config.h"
#include "guard/decide.h"

enum class Look {
  asAtBoot,   // what process 1 reads, and plan, which tells what it will do
  everyCopy,  // a copy of a confirmed build found in either slot, for status
};

BootScene observeBootDir(const GuardConfig& config, Look look = Look::asAtBoot);
