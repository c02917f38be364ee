// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/observe.h"

#include <chrono>

#include "base/sys.h"
#include "base/text.h"
#include "fileops/digest.h"
#include "guard/spent_boots.h"

namespace {

// Whether SLOT's build, which is not its confirmed build by identity but has
// its size, has its digest.
bool isCopyOfConfirmed(const BootScene& scene, Slot slot) {
  // The cheap tests come first: the slot needs a confirmed record and a build, their identities
  // must differ and their sizes agree before the file is hashed.
  const auto& confirmed = scene.state.confirmedIn(slot);
  const auto& build = scene.buildIn(slot);
  if (!confirmed || !build || confirmed->build == *build ||
      confirmed->build.size != build->size)
    return false;
  // A build that cannot be hashed counts as no copy.
  auto digest = fileHash(slotPath(slot));
  return digest.ok() && digest.value() == confirmed->sha256;
}

}  // namespace

BootScene observeBootDir(const GuardConfig& config, Look look) {
  BootScene scene;
  scene.attempts = config.attempts;
  scene.rescue = config.rescue;
  scene.rescueStarts = !config.rescue.empty() && observeBuild(config.rescue[0]).ok();
  scene.panicReboot = config.panicReboot.count();
  scene.panicRebootMax = config.panicRebootMax.count();
  // A damaged record only restarts the count, and so the bound's writes.
  if (auto spent = readSpentBoots(); spent.ok()) scene.spent = spent.value();
  auto link = readLiveLink();
  if (!link.ok())
    scene.linkProblem = link.error().message;
  else if (!link.value().slot)
    scene.linkProblem = "it names " + quote(link.value().text);
  else
    scene.linkSlot = link.value().slot;
  if (!scene.linkSlot) scene.linkStarts = observeBuild(std::string(initLinkPath)).ok();
  for (Slot slot : {Slot::a, Slot::b}) {
    auto build = observeBuild(slotPath(slot));
    if (build.ok())
      scene.builds[slot.index()] = build.value();
    else
      scene.buildProblems[slot.index()] = build.error().message;
  }
  auto state = readState();
  if (!state.ok())
    scene.stateProblem = state.error().message;
  else if (state.value())
    scene.state = *state.value();
  // An ordinary confirmed boot reads no build.
  const bool linkConfirmed = scene.linkSlot && scene.confirmedBuildIn(*scene.linkSlot);
  if (!linkConfirmed || look == Look::everyCopy) {
    for (Slot slot : {Slot::a, Slot::b})
      scene.copiedConfirmed[slot.index()] = isCopyOfConfirmed(scene, slot);
    // Only for the reason a switch gives: damage costs that line alone.
    if (auto record = readCheckRecord(); record.ok() && record.value()) {
      for (Slot slot : {Slot::a, Slot::b}) {
        const auto& trials = record.value()->trialsIn(slot);
        if (trials && scene.buildIn(slot) && trials->build == *scene.buildIn(slot))
          scene.checkTrials[slot.index()] = trials;
      }
    }
  }
  scene.now = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  scene.coin = tossCoin();
  return scene;
}
