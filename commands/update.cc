// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/console.h"
#include "base/sys.h"
#include "commands/commands.h"
#include "fileops/atomic_copy.h"
#include "fileops/digest.h"
#include "fileops/link_swap.h"
#include "fileops/trial_run.h"
#include "slots/slots.h"

namespace {

// After a failed trial the inactive slot gets the active slot's content
// back, so both slots hold the known-good program.
void restoreSlot(const Slot& slot, const std::string& from,
                 const std::string& to) {
  printOut("   Reverting slot " + slot + "...");
  if (Status err = atomicCopy(from, to))
    printErr("\n   WARNING: failed to restore slot " + slot + ": " +
             err->message + "\n");
  else
    printOut(" ✓\n");
}

}  // namespace

Status cmdUpdate(const std::string& path) {
  printOut("=== Init Update: " + path + " ===\n");
  if (!statPath(path).ok()) return errorf("binary not found: " + path);
  auto active = resolveActiveSlot();
  if (!active.ok()) return active.error();

  const Slot inactive = oppositeSlot(active.value());
  const std::string activePath = slotPath(active.value());
  const std::string inactivePath = slotPath(inactive);
  printOut("Active slot:   " + active.value() + " (" + activePath + ")\n");
  printOut("Inactive slot: " + inactive + " (" + inactivePath + ")\n");

  auto same = sameFile(path, activePath);
  if (same.ok() && same.value()) {
    printOut("✓ Binary identical to active slot — nothing to do\n");
    return std::nullopt;
  }

  printOut("1. Writing to slot " + inactive + "... ");
  if (Status err = atomicCopy(path, inactivePath))
    return wrap("failed to write slot " + inactive, *err);
  printOut("✓\n");

  printOut("2. Verifying new binary (-test)... ");
  if (Status err = verifyBinary(inactivePath)) {
    printOut("FAILED\n");
    restoreSlot(inactive, activePath, inactivePath);
    return wrap("verification failed", *err);
  }
  printOut("✓\n");

  printOut("3. Activating slot " + inactive + "... ");
  if (Status err = atomicSymlinkSwap(inactive))
    return wrap("failed to swap symlink", *err);
  printOut("✓\n");

  if (Status err = writeSlotFile(inactive))
    printErr("WARNING: failed to update slot file: " + err->message + "\n");
  printOut("✓ Init updated — active slot: " + inactive + "\n");
  return std::nullopt;
}
