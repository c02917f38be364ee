// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/decide.h"

#include <string_view>

#include "guard/layout.h"

namespace {

size_t index(Slot slot) { return slot == Slot::a ? 0 : 1; }

std::string shortDigest(const std::string& sha256) {
  return sha256.empty() ? "digest unknown" : "sha256:" + sha256.substr(0, 16);
}

Program viaLink(BootKind kind, Slot slot, const BuildId& build) {
  return {std::string(initLinkPath), {kind, slot, build}};
}

// After FIRST: the confirmed slots, then the other slots that hold an
// executable build, then the stock init.
std::vector<Program> chain(const BootScene& scene, std::vector<Program> first) {
  auto listed = [&](Slot slot) {
    for (const Program& p : first)
      if (p.record.slot == slot) return true;
    return false;
  };
  for (bool confirmedPass : {true, false}) {
    for (Slot slot : {Slot::a, Slot::b}) {
      const auto& build = scene.buildIn(slot);
      if (!build || listed(slot) || scene.confirmedBuildIn(slot) != confirmedPass)
        continue;
      first.push_back({slotPath(slot), {BootKind::direct, slot, *build}});
    }
  }
  first.push_back({std::string(stockInitPath), {BootKind::other, {}, {}}});
  return first;
}

std::string attemptsText(int64_t n) {
  return std::to_string(n) + (n == 1 ? " trial boot" : " trial boots");
}

}  // namespace

const std::optional<BuildId>& BootScene::buildIn(Slot slot) const {
  return builds[index(slot)];
}

bool BootScene::confirmedBuildIn(Slot slot) const {
  const auto& build = buildIn(slot);
  return build && state.isConfirmed(slot, *build);
}

BootPlan planBoot(const BootScene& scene) {
  BootPlan plan;
  if (!scene.linkSlot || !scene.buildIn(*scene.linkSlot)) {
    plan.kind = BootKind::other;
    const std::string why = scene.linkSlot
                                ? scene.buildProblems[index(*scene.linkSlot)]
                                : scene.linkProblem;
    plan.notes.push_back("the live link names no build to start (" + why +
                         "); trying the slots, then " + std::string(stockInitPath));
    plan.programs = chain(scene, {{std::string(initLinkPath), {BootKind::other, {}, {}}}});
    return plan;
  }

  const Slot slot = *scene.linkSlot;
  const BuildId& build = *scene.buildIn(slot);
  const GuardState& state = scene.state;
  if (state.isConfirmed(slot, build)) {
    plan.kind = BootKind::confirmed;
    plan.notes.push_back("booting slot " + slot.letter() + ", confirmed");
    // A power cut fell between the link's switch and the record of it.
    if (const auto& f = state.lastFallback; f && !f->done && f->to == slot) {
      GuardState finished = state;
      finished.lastFallback->done = true;
      if (finished.trial && finished.trial->slot == f->from) finished.trial.reset();
      plan.after = finished;
      plan.notes.push_back("recording the fallback from slot " + f->from.letter() +
                           " that a power cut interrupted");
    }
    plan.programs = chain(scene, {viaLink(BootKind::confirmed, slot, build)});
    return plan;
  }

  const int64_t started =
      state.trial && state.trial->slot == slot && state.trial->build == build
          ? state.trial->bootsStarted
          : 0;
  if (started < scene.attempts) {
    plan.kind = BootKind::trial;
    GuardState next = state;
    next.trial = Trial{slot, build, started + 1};
    plan.before = next;
    plan.arm = true;
    plan.notes.push_back("slot " + slot.letter() + ": trial boot " +
                         std::to_string(started + 1) + " of " +
                         std::to_string(scene.attempts) + " of a build not yet confirmed");
    plan.programs = chain(scene, {viaLink(BootKind::trial, slot, build)});
    return plan;
  }

  const Slot other = oppositeSlot(slot);
  if (!scene.confirmedBuildIn(other)) {
    plan.kind = BootKind::untried;
    plan.notes.push_back("slot " + slot.letter() + ": its build had " +
                         attemptsText(started) +
                         " without confirmation, and slot " + other.letter() +
                         " holds no confirmed build to return to; booting it "
                         "with nothing armed");
    plan.programs = chain(scene, {viaLink(BootKind::untried, slot, build)});
    return plan;
  }

  plan.kind = BootKind::fallback;
  Fallback fallback;
  fallback.when = scene.now;
  fallback.from = slot;
  fallback.fromSha256 = scene.digestOfLinkBuild ? scene.digestOfLinkBuild() : "";
  fallback.to = other;
  fallback.toSha256 = state.confirmedIn(other)->sha256;
  fallback.attempts = started;
  GuardState pending = state;
  pending.lastFallback = fallback;
  GuardState done = pending;
  done.lastFallback->done = true;
  done.trial.reset();
  plan.before = pending;
  plan.switchTo = other;
  plan.after = done;
  plan.notes.push_back("falling back from slot " + slot.letter() + " (" +
                       shortDigest(fallback.fromSha256) + ") to slot " +
                       other.letter() + " (" + shortDigest(fallback.toSha256) +
                       "): " + attemptsText(started) + " of slot " + slot.letter() +
                       " ended without confirmation");
  plan.programs =
      chain(scene, {viaLink(BootKind::fallback, other, *scene.buildIn(other))});
  return plan;
}

BootPlan planWithoutWrites(const BootScene& scene, const std::string& why) {
  BootPlan plan;
  const Slot slot = *scene.linkSlot;
  const Slot other = oppositeSlot(slot);
  const BuildId& build = *scene.buildIn(slot);
  if (scene.confirmedBuildIn(other)) {
    plan.kind = BootKind::direct;
    plan.notes.push_back("cannot record this boot (" + why + "); starting slot " +
                         other.letter() +
                         ", confirmed, by its own path for this boot only");
    plan.programs = chain(
        scene, {{slotPath(other), {BootKind::direct, other, *scene.buildIn(other)}},
                viaLink(BootKind::untried, slot, build)});
    return plan;
  }
  plan.kind = BootKind::untried;
  plan.notes.push_back("cannot record this boot (" + why + "); booting slot " +
                       slot.letter() + " with nothing armed");
  plan.programs = chain(scene, {viaLink(BootKind::untried, slot, build)});
  return plan;
}
