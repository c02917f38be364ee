// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/boot_dir_lock.h"

#include <fcntl.h>

#include "slots/slots.h"

Result<BootDirLock> BootDirLock::take(std::chrono::milliseconds limit) {
  const std::string dir(bootDir);
  auto fd = openPath(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  // Each holder only reads and writes a small file: a short wait is a
  // long one for them.
  constexpr std::chrono::milliseconds step{20};
  const auto deadline = sinceBoot() + limit;
  for (;;) {
    auto locked = tryLockFile(fd.value().get(), dir);
    if (!locked.ok()) return locked.error();
    if (locked.value()) return BootDirLock(std::move(fd.value()));
    if (sinceBoot() >= deadline)
      return errorf("the boot directory is locked by another slotflip-guard");
    sleepFor(step);
  }
}
