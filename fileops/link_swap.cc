// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/link_swap.h"

#include <string>

#include "base/sys.h"
#include "slots/slots.h"

Status atomicSymlinkSwap(std::string_view slot) {
  const std::string staging(linkTmpPath);
  // A staging name left by an interrupted run must not block this one.
  (void)removePath(staging);

  const std::string text = std::string(linkTextPrefix) + std::string(slot);
  if (Status err = createSymlink(text, staging))
    return wrap("failed to create temp symlink", *err);
  if (Status err = renamePath(staging, std::string(initLinkPath))) {
    (void)removePath(staging);
    return wrap("failed to activate symlink", *err);
  }
  syncDirectory(std::string(bootDir));
  return std::nullopt;
}
