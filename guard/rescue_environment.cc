// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/rescue_environment.h"

#include "fileops/digest.h"
#include "guard/history.h"

namespace {

// Enough to tell what happened lately; an environment is no file.
constexpr size_t entriesTold = 16;

// Describes one slot for the rescue program; a slot without a build is "none", with no digest or
// count.
std::string slotText(const BootScene& scene, Slot slot) {
  const auto& build = scene.buildIn(slot);
  if (!build) return "none";
  auto digest = fileHash(slotPath(slot));
  const int64_t boots = scene.state.bootsStarted(slot, *build);
  // An unreadable slot file still reports its boots: "digest unknown, 3 boots". The singular is
  // used for exactly 1, so 0 gives "0 boots".
  return (digest.ok() ? "sha256:" + digest.value() : std::string("digest unknown")) + ", " +
         std::to_string(boots) + (boots == 1 ? " boot" : " boots");
}

}  // namespace

std::vector<std::string> rescueEnvironment(const BootScene& scene, const BootPlan& plan) {
  std::string history;
  // An unreadable history leaves its variable empty, and the other four are still handed over.
  if (auto read = readHistory(); read.ok()) {
    const auto& entries = read.value().entries;
    // The sizes are unsigned, so the comparison comes before the subtraction: 20 entries start at
    // index 4, while 5 entries start at 0 and do not wrap round.
    for (size_t i = entries.size() > entriesTold ? entries.size() - entriesTold : 0;
         i < entries.size(); ++i)
      history += formatHistoryEntry(entries[i]) + "\n";
  }
  return {"SLOTFLIP_RESCUE_REASON=" + plan.rescueWhy,
          "SLOTFLIP_RESCUE_LINK=" + (scene.linkSlot ? scene.linkSlot->letter() : std::string()),
          "SLOTFLIP_RESCUE_SLOT_A=" + slotText(scene, Slot::a),
          "SLOTFLIP_RESCUE_SLOT_B=" + slotText(scene, Slot::b),
          "SLOTFLIP_RESCUE_HISTORY=" + history};
}
