// SPDX-License-Identifier: GPL-2.0-or-later
// At boot the root file system is usually still mounted read-only, and so is
// the boot directory on it. The guard's few writes remount it read-write
// for the moment, and read-only again before the init starts, which expects
// to find it as the kernel left it. A promotion of a candidate guard, made
// from the running system, does the same for the directory of the guard
// the kernel starts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "slots/slots.h"

class WritableBootDir {
 public:
  WritableBootDir() = default;
  // For DIR in place of the boot directory.
  explicit WritableBootDir(std::string dir) : dir_(std::move(dir)) {}
  WritableBootDir(const WritableBootDir&) = delete;
  WritableBootDir& operator=(const WritableBootDir&) = delete;
  ~WritableBootDir() { restore(); }

  // Runs WRITE, remounting the directory's file system read-write first
  // when it is read-only; "remount ...: reason" when it cannot be.
  Status run(const std::function<Status()>& write);
  // Puts back a read-only mount; a failure is logged.
  void restore();

 private:
  struct Remounted {
    std::string mountPoint;
    unsigned long flags;
  };
  std::string dir_ = std::string(bootDir);
  std::optional<Remounted> remounted_;
};
