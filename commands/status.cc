// SPDX-License-Identifier: GPL-2.0-or-later
// -status: show the active slot, the live link and both slots.
#include <sys/stat.h>

#include <cstdio>

#include "base/console.h"
#include "base/sys.h"
#include "commands/commands.h"
#include "fileops/digest.h"
#include "slots/slots.h"

namespace {

// Prints a report on the active slot, the live link and then each slot file, reading everything
// afresh on each run. The active slot is resolved once and handed to both slot lines so that they
// can mark it. A failed lookup becomes text or an empty field, and the report continues to its
// end.
std::string formatLocalTime(time_t when) {
  auto time = localTime(when);
  if (!time) return "";
  const struct tm& local = *time;
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// For example, 1280 bytes are exactly 1.25 and print as "1.2", while 1792 bytes are 1.75 and print
// as "1.8".
std::string formatKilobytes(off_t bytes) {
  char buf[64];
  // Dividing by a power of two is exact, so printf's round-half-to-even on
  // the exact value decides the one decimal.
  snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0);
  return buf;
}

void printSlotLine(Slot slot, std::optional<Slot> active) {
  const std::string path = slotPath(slot);
  auto st = statPath(path);
  if (!st.ok()) {
    printOut("Slot " + slot.letter() + ": not found\n");
    return;
  }
  auto hash = fileHash(path);
  // A file that cannot be hashed still gets its line, with nothing after "sha256:".
  std::string fingerprint = hash.ok() ? hash.value() : "";
  if (fingerprint.size() > 16) fingerprint = fingerprint.substr(0, 16) + "...";
  // An empty `active` equals neither slot, so no line is marked when the active slot is unknown.
  const std::string marker = active == slot ? " ← ACTIVE" : "";
  printOut("Slot " + slot.letter() + ": " + formatKilobytes(st.value().st_size) +
           " KB  " + formatLocalTime(st.value().st_mtime) +
           "  sha256:" + fingerprint + marker + "\n");
}

}  // namespace

Status cmdStatus() {
  printOut("=== A/B Slot Status ===\n");
  std::optional<Slot> active;
  auto resolved = resolveActiveSlot();
  if (resolved.ok()) {
    active = resolved.value();
    printOut("Active slot: " + active->letter() + "\n");
  } else {
    printOut("Active slot: UNKNOWN (" + resolved.error().message + ")\n");
  }
  auto link = readLiveLink();
  // If the link cannot be read, the arrow is followed by nothing.
  printOut("Symlink:     " + std::string(initLinkPath) + " → " +
           (link.ok() ? link.value().text : "") + "\n");
  printOut("\n");
  printSlotLine(Slot::a, active);
  printSlotLine(Slot::b, active);
  return success();
}
