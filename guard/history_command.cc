// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/history_command.h"

#include <cstdio>
#include <string>

#include "base/console.h"
#include "base/sys.h"
#include "guard/history.h"

namespace {

// Prints the recorded history, either as sentences for a person or as the lines the file itself
// holds. cmdHistory reads everything through readHistory, then builds one string from timeText and
// describe, or from formatHistoryEntry for scripts. Where the local time cannot be worked out, the
// plain seconds are shown instead.
std::string timeText(const HistoryEntry& e) {
  if (!e.clockSet) return "clock not set";
  auto t = localTime(static_cast<time_t>(e.time));
  if (!t) return std::to_string(e.time);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1,
           t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  return buf;
}

// The first 16 characters are enough to tell builds apart by eye; an empty hash gets words of its
// own.
std::string build(const std::string& sha256) {
  return sha256.empty() ? "a build not read" : "sha256:" + sha256.substr(0, 16);
}

std::string describe(const HistoryEntry& e) {
  auto v = [&](std::string_view name) { return e.get(name); };
  // Built for every event but used only by fallback and switch; for others the missing details
  // simply read as empty.
  const std::string between = "slot " + v("from") + " (" + build(v("from_build")) + ") to slot " +
                              v("to") + " (" + build(v("to_build")) + "): " + v("reason");
  if (e.event == "trial")
    return "slot " + v("slot") + ": trial boot " + v("attempt") + " of " + v("attempts") + " of " +
           build(v("build")) + ", " +
           (v("ended").empty() ? "its end not recorded" : "ended " + v("ended"));
  if (e.event == "confirmed")
    return "slot " + v("slot") + ": " + build(v("build")) +
           (v("by") == "copy" ? " known again as a copy of its confirmed build"
                              : " confirmed by " + v("by"));
  if (e.event == "fallback") return "fell back from " + between;
  if (e.event == "switch") return "switched from " + between;
  if (e.event == "moved") return v("said");
  if (e.event == "rescue")
    return "started the rescue program " + v("program") + ": " + v("reason") + " (" + v("starts") +
           (v("starts") == "1" ? " start)" : " starts)");
  // Events without a sentence above, such as "candidate", are shown as their name and raw details,
  // so a new kind of event is still printed.
  std::string out = e.event;
  for (const auto& [name, value] : e.details) out += " " + name + "=" + value;
  return out;
}

}  // namespace

Status cmdHistory(bool forScripts) {
  auto history = readHistory();
  if (!history.ok()) return history.error();
  std::string out = forScripts ? "" : "=== slotflip-guard history ===\n";
  for (const HistoryEntry& e : history.value().entries)
    out += forScripts ? formatHistoryEntry(e) + "\n"
                      : "boot " + std::to_string(e.boot) + ", " + timeText(e) + ": " + describe(e) + "\n";
  // Only a person gets this line; a script sees an empty history as no output at all.
  if (!forScripts && history.value().entries.empty()) out += "nothing recorded yet\n";
  printOut(out);
  return success();
}
