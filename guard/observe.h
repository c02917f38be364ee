// SPDX-License-Identifier: GPL-2.0-or-later
// What the guard looks at before it decides (decide.h): the live link, the
// slots, its state, and for the random choice a coin. A confirmed build is
// recognised by its identity; only when that no longer matches, on a boot
// that is not an ordinary confirmed one, is a slot of the right size read
// whole, to tell a copy of the confirmed build (an image, a restore) from
// another build. Process 1 and the commands that say what it will do
// (status, plan) look through this same code.
#pragma once

#include "guard/decide.h"

BootScene observeBootDir(int attempts);
