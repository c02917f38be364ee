// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>

#include "base/console.h"
#include "base/sys.h"
#include "commands/commands.h"
#include "fileops/link_swap.h"
#include "slots/slots.h"

Status cmdRollback() {
  printOut("=== Init Rollback ===\n");
  auto active = resolveActiveSlot();
  if (!active.ok()) return active.error();
  const Slot target = oppositeSlot(active.value());

  // A switch to anything but an executable file would leave a device that
  // cannot boot, so such a target counts as missing.
  auto st = statPath(slotPath(target));
  if (!st.ok() || !S_ISREG(st.value().st_mode) ||
      (st.value().st_mode & 0111) == 0)
    return errorf("rollback binary not found: " + slotPath(target));
  printOut("Active slot:    " + active.value() + "\n");
  printOut("Rollback to:    " + target + "\n");

  if (Status err = atomicSymlinkSwap(target))
    return wrap("failed to swap symlink", *err);
  if (Status err = writeSlotFile(target))
    printErr("WARNING: failed to update slot file: " + err->message + "\n");
  printOut("✓ Rollback complete — active slot: " + target + "\n");
  return std::nullopt;
}
