// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/guard_summary.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "guard/build_id.h"
#include "guard/state.h"

namespace support {
namespace {

// Turns the saved guard state into one line by checking its records against the files now in the
// boot directory. The identity of each init file comes from stat, and a slot without one yields no
// build, so its records are passed over. Confirmations come first, then trials, then the fallback,
// which is told without looking at the slots.
std::optional<BuildId> buildIn(const std::string& bootDir, const Slot& slot) {
  struct stat st {};
  if (stat((bootDir + "/init-" + slot.letter()).c_str(), &st) != 0) return std::nullopt;
  return buildIdOf(st);
}

}  // namespace

std::string guardSummary(const std::string& bootDir) {
  std::ifstream in(bootDir + "/guard.state", std::ios::binary);
  if (!in) return "none";
  std::stringstream content;
  content << in.rdbuf();
  auto parsed = parseState(content.str());
  if (!parsed.ok()) return "unreadable: " + parsed.error().message;
  const GuardState& state = parsed.value();
  std::string parts;
  // Puts "; " before every part but the first.
  auto add = [&](const std::string& part) { parts += (parts.empty() ? "" : "; ") + part; };
  for (Slot slot : {Slot::a, Slot::b}) {
    const auto build = buildIn(bootDir, slot);
    if (build && state.isConfirmed(slot, *build)) add("confirmed " + slot.letter());
  }
  for (Slot slot : {Slot::a, Slot::b}) {
    const auto& t = state.trialIn(slot);
    const auto build = buildIn(bootDir, slot);
    // A record left from a build since replaced differs here and is skipped.
    if (t && build && *build == t->build)
      add("trial " + slot.letter() + " " + std::to_string(t->bootsStarted));
  }
  if (const auto& f = state.lastFallback)
    add(std::string("fallback ") + (f->done ? "done " : "pending ") + f->from.letter() +
        " to " + f->to.letter());
  return parts.empty() ? "empty" : parts;
}

}  // namespace support
