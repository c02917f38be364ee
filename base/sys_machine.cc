// SPDX-License-Identifier: GPL-2.0-or-later
// The machine half of the system-call layer: what a program that runs as
// process 1 at boot needs besides files and processes. Mounts, the kernel's
// clock since boot, the watchdog device and the restart.
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/reboot.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "base/sys.h"
#include "base/sys_internal.h"

std::chrono::nanoseconds sinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Result<unsigned long> mountFlags(const std::string& path) {
  struct statvfs st {};
  if (retryOnEintr([&] { return ::statvfs(path.c_str(), &st); }) != 0)
    return pathError("statfs", path, errno);
  // statvfs names the flags with ST_* bits, which are not all the MS_* bits
  // of the same names (ST_RELATIME is MS_BIND's bit).
  constexpr std::pair<unsigned long, unsigned long> names[] = {
      {ST_RDONLY, MS_RDONLY},         {ST_NOSUID, MS_NOSUID},
      {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
      {ST_SYNCHRONOUS, MS_SYNCHRONOUS}, {ST_MANDLOCK, MS_MANDLOCK},
      {ST_NOATIME, MS_NOATIME},       {ST_NODIRATIME, MS_NODIRATIME},
      {ST_RELATIME, MS_RELATIME},
  };
  unsigned long flags = 0;
  for (const auto& [statBit, mountBit] : names)
    if (st.f_flag & statBit) flags |= mountBit;
  return flags;
}

Status remount(const std::string& mountPoint, unsigned long flags) {
  if (::mount(nullptr, mountPoint.c_str(), nullptr, flags | MS_REMOUNT,
              nullptr) != 0)
    return pathError("remount", mountPoint, errno);
  return success();
}

Status mountPseudo(const std::string& type, const std::string& target) {
  if (::mount(type.c_str(), target.c_str(), type.c_str(),
              MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return pathError("mount", target, errno);
  return success();
}

Status unmountPath(const std::string& target) {
  if (::umount2(target.c_str(), 0) != 0)
    return pathError("umount", target, errno);
  return success();
}

Result<int> armWatchdog(const std::string& path, int timeoutSeconds) {
  auto dev = openPath(path, O_WRONLY);
  if (!dev.ok()) return dev.error();
  int timeout = timeoutSeconds;
  if (::ioctl(dev.value().get(), WDIOC_SETTIMEOUT, &timeout) != 0) {
    int err = errno;
    // A device that keeps its own timeout still runs once opened.
    timeout = 0;
    if (::ioctl(dev.value().get(), WDIOC_GETTIMEOUT, &timeout) != 0)
      return osError("set watchdog timeout " + path, err);
  }
  (void)::ioctl(dev.value().get(), WDIOC_KEEPALIVE, nullptr);
  // Closed without the magic character: the driver keeps it running.
  dev.value().close();
  return timeout;
}

Status disarmWatchdog(const std::string& path) {
  auto dev = openPath(path, O_WRONLY);
  if (!dev.ok()) return dev.error();
  if (Status written = writeAll(dev.value().get(), "V", path); !written.ok())
    return written;
  if (dev.value().close() != 0) return pathError("close", path, errno);
  return success();
}

uint64_t tossCoin() {
  uint64_t coin = 0;
#ifdef GRND_INSECURE
  if (::getrandom(&coin, sizeof coin, GRND_NONBLOCK | GRND_INSECURE) == sizeof coin)
    return coin;
#endif
  if (::getrandom(&coin, sizeof coin, GRND_NONBLOCK) == sizeof coin) return coin;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_nsec);
}

Result<std::string> machineName() {
  struct utsname names {};
  if (::uname(&names) != 0) return osError("uname", errno);
  return std::string(names.machine);
}

Error rebootMachine() {
  ::sync();
  ::reboot(RB_AUTOBOOT);
  return osError("reboot", errno);
}
