// SPDX-License-Identifier: GPL-2.0-or-later
// Points the live link at a slot in one step: the new link is staged under
// its own name and renamed over the live link, so a reader always finds the
// old link or the new one, never a missing name.
#pragma once

#include "base/error.h"
#include "slots/slots.h"

// Does not check that the slot file exists; callers do.
Status atomicSymlinkSwap(Slot slot);
