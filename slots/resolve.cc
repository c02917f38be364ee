// SPDX-License-Identifier: GPL-2.0-or-later
// Which slot is active: the live link, else the slot record.
#include "slots/slots.h"

Result<Slot> resolveActiveSlot() {
  auto link = readLiveLink();
  if (!link.ok()) {
    auto recorded = readSlotFile();
    if (recorded.ok()) return recorded.value();
    return errorf("symlink and slot file both invalid: symlink=" +
                  link.error().message +
                  ", slot=" + recorded.error().message);
  }
  if (!link.value().slot)
    return errorf("symlink points to unexpected target: " + link.value().text);
  syncSlotFileIfNeeded(*link.value().slot);
  return *link.value().slot;
}
