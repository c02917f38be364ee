// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/sys.h"
#include "slots/slots.h"

Result<Slot> resolveActiveSlot() {
  auto text = readLink(std::string(initLinkPath));
  if (!text.ok()) {
    auto recorded = readSlotFile();
    if (recorded.ok()) return recorded.value();
    return errorf("symlink and slot file both invalid: symlink=" +
                  text.error().message +
                  ", slot=" + recorded.error().message);
  }
  std::optional<Slot> slot = slotFromLinkTarget(text.value());
  if (!slot)
    return errorf("symlink points to unexpected target: " + text.value());
  syncSlotFileIfNeeded(*slot);
  return *slot;
}
