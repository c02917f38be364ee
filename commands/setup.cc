// SPDX-License-Identifier: GPL-2.0-or-later
// -setup: turn a plain init program into the A/B arrangement.
#include <sys/stat.h>

#include "base/console.h"
#include "base/sys.h"
#include "commands/commands.h"
#include "fileops/atomic_copy.h"
#include "fileops/link_swap.h"
#include "fileops/resolve_links.h"
#include "slots/slots.h"

namespace {

// A live link naming a slot, with both slot files present. Contents are not
// compared.
bool alreadyArranged() {
  auto link = readLiveLink();
  return link.ok() && link.value().slot &&
         statPath(slotPath(Slot::a)).ok() && statPath(slotPath(Slot::b)).ok();
}

}  // namespace

Status cmdSetup() {
  printOut("=== A/B Slot Setup ===\n");
  if (alreadyArranged()) {
    printOut("✓ A/B structure already exists\n");
    return syncSlotFile();
  }

  const std::string init(initLinkPath);
  auto st = lstatPath(init);
  if (!st.ok()) return wrap("init not found at " + init, st.error());
  std::string source = init;
  if (S_ISLNK(st.value().st_mode)) {
    auto resolved = resolveLinks(init);
    if (!resolved.ok())
      return wrap("failed to resolve symlink", resolved.error());
    source = resolved.value();
  }
  printOut("Source: " + source + "\n");

  printOut("Creating slot A... ");
  if (Status copied = atomicCopy(source, slotPath(Slot::a)); !copied.ok())
    return wrap("failed to create slot A", copied.error());
  printOut("✓\n");
  printOut("Creating slot B... ");
  if (Status copied = atomicCopy(source, slotPath(Slot::b)); !copied.ok())
    return wrap("failed to create slot B", copied.error());
  printOut("✓\n");

  // The first link replaces the plain init in one rename, so there is no
  // moment without an init to boot.
  if (Status linked = atomicSymlinkSwap(Slot::a); !linked.ok())
    return wrap("failed to create symlink", linked.error());
  // Unlike an update or a rollback, setup reports a stale record as its
  // failure: the arrangement it exists to create is not complete without one.
  if (Status recorded = writeSlotFile(Slot::a); !recorded.ok())
    return recorded;
  printOut("✓ Setup complete — active slot: a\n");
  return success();
}
