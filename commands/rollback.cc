// SPDX-License-Identifier: GPL-2.0-or-later
// -rollback: point the live link at the other slot.
#include <sys/stat.h>

#include "base/console.h"
#include "base/sys.h"
#include "commands/commands.h"
#include "commands/record_warning.h"
#include "fileops/activate_slot.h"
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
  printOut("Active slot:    " + active.value().letter() + "\n");
  printOut("Rollback to:    " + target.letter() + "\n");

  auto activated = activateSlot(target);
  if (!activated.ok()) return activated.error();
  if (activated.value().staleRecord)
    warnRecordNotRewritten(*activated.value().staleRecord);
  printOut("✓ Rollback complete — active slot: " + target.letter() + "\n");
  return success();
}
