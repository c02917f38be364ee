// SPDX-License-Identifier: GPL-2.0-or-later
// At boot the root file system is usually still mounted read-only, and so is
// the boot directory on it. The guard's few writes remount it read-write
// for the moment, and read-only again before the init starts, which expects
// to find it as the kernel left it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

class WritableBootDir {
 public:
  WritableBootDir() = default;
  WritableBootDir(const WritableBootDir&) = delete;
  WritableBootDir& operator=(const WritableBootDir&) = delete;
  ~WritableBootDir() { restore(); }

  // Runs WRITE, remounting the boot directory's file system read-write
  // first when it is read-only; "remount ...: reason" when it cannot be.
  Status run(const std::function<Status()>& write);
  // Puts back a read-only mount; a failure is logged.
  void restore();

 private:
  struct Remounted {
    std::string mountPoint;
    unsigned long flags;
  };
  std::optional<Remounted> remounted_;
};
