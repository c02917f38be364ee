// SPDX-License-Identifier: GPL-2.0-or-later
// -update PATH: install a new build into the inactive slot, try it, and only
// then make it active.
#include "base/console.h"
#include "base/sys.h"
#include "commands/commands.h"
#include "commands/record_warning.h"
#include "fileops/activate_slot.h"
#include "fileops/atomic_copy.h"
#include "fileops/digest.h"
#include "fileops/trial_run.h"
#include "slots/slots.h"

namespace {

// After a failed trial the inactive slot gets the active slot's content
// back, so both slots hold the known-good program.
void restoreSlot(Slot slot, const std::string& from, const std::string& to) {
  // No line end yet: the outcome completes this line, which is why the warning below starts with
  // its own line break.
  printOut("   Reverting slot " + slot.letter() + "...");
  if (Status restored = atomicCopy(from, to); !restored.ok())
    printErr("\n   WARNING: failed to restore slot " + slot.letter() + ": " +
             restored.error().message + "\n");
  else
    printOut(" ✓\n");
}

}  // namespace

// The order protects the running system: copy to the inactive slot, try the copy there, then
// switch. An error before the switch returns without calling activateSlot.
Status cmdUpdate(const std::string& path) {
  printOut("=== Init Update: " + path + " ===\n");
  if (!statPath(path).ok()) return errorf("binary not found: " + path);
  auto resolved = resolveActiveSlot();
  if (!resolved.ok()) return resolved.error();

  const Slot active = resolved.value();
  const Slot inactive = oppositeSlot(active);
  const std::string activePath = slotPath(active);
  const std::string inactivePath = slotPath(inactive);
  printOut("Active slot:   " + active.letter() + " (" + activePath + ")\n");
  printOut("Inactive slot: " + inactive.letter() + " (" + inactivePath + ")\n");

  // A comparison that fails is not an error; the update just goes on with the full installation.
  auto same = sameFile(path, activePath);
  if (same.ok() && same.value()) {
    printOut("✓ Binary identical to active slot — nothing to do\n");
    return success();
  }

  printOut("1. Writing to slot " + inactive.letter() + "... ");
  if (Status copied = atomicCopy(path, inactivePath); !copied.ok())
    return wrap("failed to write slot " + inactive.letter(), copied.error());
  printOut("✓\n");

  printOut("2. Verifying new binary (-test)... ");
  // The trial runs the copy in the slot and not the file at `path`, so it tests what would be
  // activated.
  if (Status tried = verifyBinary(inactivePath); !tried.ok()) {
    printOut("FAILED\n");
    // A failed restore only prints a warning, so the caller still receives the trial's error as
    // the cause.
    restoreSlot(inactive, activePath, inactivePath);
    return wrap("verification failed", tried.error());
  }
  printOut("✓\n");

  printOut("3. Activating slot " + inactive.letter() + "... ");
  auto activated = activateSlot(inactive);
  if (!activated.ok()) return activated.error();
  printOut("✓\n");
  // A stale record arrives inside a successful result: the switch has happened, so the update
  // warns and still returns success.
  if (activated.value().staleRecord)
    warnRecordNotRewritten(*activated.value().staleRecord);
  printOut("✓ Init updated — active slot: " + inactive.letter() + "\n");
  return success();
}
