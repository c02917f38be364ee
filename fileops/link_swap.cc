// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/link_swap.h"

#include <string>

#include "base/sys.h"

Status atomicSymlinkSwap(Slot slot) {
  const std::string staging(linkTmpPath);
  // A staging name left by an interrupted run must not block this one.
  (void)removePath(staging);

  if (Status created = createSymlink(slotLinkText(slot), staging);
      !created.ok())
    return wrap("failed to create temp symlink", created.error());
  if (Status renamed = renamePath(staging, std::string(initLinkPath));
      !renamed.ok()) {
    (void)removePath(staging);
    return wrap("failed to activate symlink", renamed.error());
  }
  syncDirectory(std::string(bootDir));
  return success();
}
