// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/writable_boot_dir.h"

#include <sys/mount.h>

#include "base/sys.h"
#include "guard/kernel_log.h"
#include "slots/slots.h"

namespace {

// The directory a file system is mounted on is the highest one above PATH
// on the same device. /proc may not be mounted yet, so its list of mounts
// cannot be asked.
Result<std::string> mountPointOf(std::string path) {
  auto st = statPath(path);
  if (!st.ok()) return st.error();
  const dev_t device = st.value().st_dev;
  while (path != "/") {
    const size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    auto up = statPath(parent);
    if (!up.ok()) return up.error();
    if (up.value().st_dev != device) break;
    path = std::move(parent);
  }
  return path;
}

}  // namespace

Status WritableBootDir::run(const std::function<Status()>& write) {
  if (!remounted_) {
    auto flags = mountFlags(dir_);
    if (flags.ok() && (flags.value() & MS_RDONLY) != 0) {
      auto mountPoint = mountPointOf(dir_);
      if (!mountPoint.ok()) return mountPoint.error();
      if (Status rw = remount(mountPoint.value(), flags.value() & ~MS_RDONLY);
          !rw.ok())
        return rw;
      remounted_ = Remounted{mountPoint.value(), flags.value()};
    }
  }
  return write();
}

void WritableBootDir::restore() {
  if (!remounted_) return;
  if (Status ro = remount(remounted_->mountPoint, remounted_->flags); !ro.ok())
    logLine(LogLevel::error, "cannot mount " +
                                 (dir_ == bootDir ? std::string("the boot directory") : dir_) +
                                 " read-only again: " + ro.error().message);
  remounted_.reset();
}
