// SPDX-License-Identifier: GPL-2.0-or-later
// Making a slot the active one, as -update and -rollback do and as
// slotflip-guard does when it switches slots on its own: the live link is
// switched in one rename, then the slot record is rewritten to match.
#pragma once

#include <optional>

#include "base/error.h"
#include "slots/slots.h"

// The link names the new slot; a record that could not be rewritten stays
// stale until the next resolution repairs it from the link, so it is only
// reported, not a failure.
struct Activation {
  std::optional<Error> staleRecord;
};

// Fails as "failed to swap symlink: <lower>" when the link is not switched;
// the slot file itself is not checked here.
Result<Activation> activateSlot(Slot target);
