// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/activate_slot.h"

#include "fileops/link_swap.h"

// Switches the live link first and the slot record second, so a failed swap returns before the
// record is touched.
Result<Activation> activateSlot(Slot target) {
  if (Status swapped = atomicSymlinkSwap(target); !swapped.ok())
    return wrap("failed to swap symlink", swapped.error());
  Activation done;
  if (Status recorded = writeSlotFile(target); !recorded.ok())
    done.staleRecord = recorded.error();
  return done;
}
