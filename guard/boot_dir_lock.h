// SPDX-License-Identifier: GPL-2.0-or-later
// The lock that the guard's writers after the boot take around each read
// and write of its files (`confirm`, `check`, the deadline's watcher): the
// boot directory itself, flocked, so that no file is added for it and a
// lock dies with its holder. Process 1 takes none: nothing else runs yet.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/sys.h"

class BootDirLock {
 public:
  // Holds the lock, waiting at most LIMIT for another holder; "the boot
  // directory is locked by another slotflip-guard" after that.
  static Result<BootDirLock> take(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  explicit BootDirLock(FileDescriptor dir) : dir_(std::move(dir)) {}
  FileDescriptor dir_;  // the lock goes with its close
};
