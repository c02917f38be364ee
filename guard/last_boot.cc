// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/last_boot.h"

#include <linux/watchdog.h>
#include <sys/stat.h>

#include "base/sys.h"
#include "base/text.h"
#include "guard/build_id.h"
#include "guard/check_record.h"
#include "guard/history.h"
#include "guard/layout.h"

namespace {

constexpr std::string_view sysDir = "/sys";
constexpr std::string_view watchdogStatus = "/sys/class/watchdog/watchdog0/bootstatus";
constexpr std::string_view pstoreDir = "/sys/fs/pstore";

// Runs LOOK with sysfs at /sys, mounting it for the moment when /sys is
// empty (the kernel has not mounted it yet).
template <typename Look>
void withSysfs(Look look) {
  auto names = listDirectory(std::string(sysDir));
  if (!names.ok()) return;
  const bool mount = names.value().empty();
  if (mount && !mountPseudo("sysfs", std::string(sysDir)).ok()) return;
  look();
  if (mount) (void)unmountPath(std::string(sysDir));
}

bool watchdogReset() {
  auto status = readSmallRegularFile(std::string(watchdogStatus), 64);
  if (!status.ok()) return false;
  auto flags = parseDigits(trimSpace(status.value()));
  return flags && (*flags & WDIOF_CARDRESET) != 0;
}

// A panic's record newer than WHEN, by a clock that was set both times.
bool panicSince(int64_t when) {
  auto names = listDirectory(std::string(pstoreDir));
  if (!names.ok()) return false;
  for (const std::string& name : names.value()) {
    if (!name.starts_with("dmesg-")) continue;
    const std::string path = std::string(pstoreDir) + "/" + name;
    auto st = statPath(path);
    if (!st.ok() || st.value().st_mtim.tv_sec < when || !clockIsSet(st.value().st_mtim.tv_sec))
      continue;
    // The kernel heads each record with why it was written: an oops is no
    // panic.
    auto head = readSmallRegularFile(path, 1 << 20);
    if (head.ok() && head.value().starts_with("Panic")) return true;
  }
  return false;
}

}  // namespace

std::string lastBootEnding(const BootScene& scene) {
  const auto& link = scene.linkSlot;
  if (!link || !scene.buildIn(*link) || scene.confirmedBuildIn(*link) ||
      scene.state.bootsStarted(*link, *scene.buildIn(*link)) == 0)
    return "";
  // What the guard's own checks or its deadline recorded of that attempt.
  const int64_t attempt = scene.state.bootsStarted(*link, *scene.buildIn(*link));
  if (const auto& trials = scene.checkTrials[link->index()])
    for (const TrialEnd& end : trials->ends)
      if (end.attempt == attempt) return "because " + describeCause(end);
  std::string ending;
  withSysfs([&] {
    if (watchdogReset()) {
      ending = "in a watchdog reset";
      return;
    }
    // The state was written when the attempt was counted.
    auto counted = statPath(std::string(guardStatePath));
    if (!counted.ok() || !clockIsSet(counted.value().st_mtim.tv_sec)) return;
    const std::string dir(pstoreDir);
    const int64_t since = counted.value().st_mtim.tv_sec;
    // Records show where the kernel's pstore is mounted; an empty folder is
    // where it may be mounted for the moment.
    auto names = listDirectory(dir);
    if (!names.ok()) return;
    auto here = statPath(dir), above = statPath("/sys/fs");
    const bool mountPoint = here.ok() && above.ok() && here.value().st_dev != above.value().st_dev;
    if (!names.value().empty() || mountPoint) {
      if (panicSince(since)) ending = "in a kernel panic (its record in pstore)";
      return;
    }
    if (!mountPseudo("pstore", dir).ok()) return;
    if (panicSince(since)) ending = "in a kernel panic (its record in pstore)";
    (void)unmountPath(dir);
  });
  return ending;
}
