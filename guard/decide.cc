// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/decide.h"

#include <string_view>

#include "guard/layout.h"

namespace {

// An empty digest stands for a build that could not be read. Otherwise the first 16 digits are
// enough to tell builds apart in a log line.
std::string shortDigest(const std::string& sha256) {
  return sha256.empty() ? "digest unknown" : "sha256:" + sha256.substr(0, 16);
}

Program viaLink(BootKind kind, Slot slot, const BuildId& build) {
  return {std::string(initLinkPath), {kind, slot, build}, {}};
}

Program byOwnPath(Slot slot, const BuildId& build) {
  return {slotPath(slot), {BootKind::direct, slot, build}, {}};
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
      first.push_back(byOwnPath(slot, *build));
    }
  }
  first.push_back({std::string(stockInitPath), {BootKind::other, {}, {}}, {}});
  return first;
}

std::string attemptsText(int64_t n) {
  return std::to_string(n) + (n == 1 ? " trial boot" : " trial boots");
}

std::string bootsText(int64_t n) { return std::to_string(n) + (n == 1 ? " boot" : " boots"); }

std::string trialLine(Slot slot, int64_t boot, int attempts) {
  return "slot " + slot.letter() + ": trial boot " + std::to_string(boot) + " of " +
         std::to_string(attempts) + " of a build not yet confirmed";
}

// A switch to LINKED that a power cut left unrecorded is recorded as done,
// now that the link names it. A fallback to a confirmed build also gives up
// the trial it left, as it does when it is not cut. Whether there was one.
[[nodiscard]] bool finishSwitch(GuardState& state, Slot linked, bool linkedConfirmed) {
  // A switch whose target is not the linked slot was cut before the link moved. It stays pending,
  // and planBoot works it out again from the counts.
  auto& f = state.lastFallback;
  if (!f || f->done || f->to != linked) return false;
  f->done = true;
  // Without its count, the abandoned build gets a fresh trial if someone links it again. After a
  // switch to an unconfirmed build the count stays, because planBoot still needs it to see that
  // both builds have used their attempts.
  if (linkedConfirmed) state.trialIn(f->from).reset();
  return true;
}

// The switch from FROM, whose build has started STARTED boots, to the other
// slot, as pending and as done; the digests are filled in later.
std::pair<GuardState, GuardState> switchRecords(const GuardState& known, Slot from,
                                                int64_t started, int64_t now) {
  // The pending record is written before the link moves and the done one after it. A power cut
  // between the two leaves a pending record that the next boot can compare with the link to see
  // how far the switch got.
  GuardState pending = known;
  pending.lastFallback = Fallback{false, now, from, "", oppositeSlot(from), "", started};
  GuardState done = pending;
  done.lastFallback->done = true;
  return {pending, done};
}

// What the checks recorded of the STARTED trial boots of SLOT's build.
std::string whyEnded(const BootScene& scene, Slot slot, int64_t started) {
  const auto& trials = scene.checkTrials[slot.index()];
  return trials ? whyTrialsEnded(*trials, started) : "";
}

bool anyBuild(const BootScene& scene) {
  return scene.buildIn(Slot::a) || scene.buildIn(Slot::b);
}

// No build is left to boot: none is confirmed, and each slot holds no build
// or one that has used up its attempts.
bool nothingBootable(const BootScene& scene, const GuardState& known) {
  for (Slot slot : {Slot::a, Slot::b}) {
    const auto& build = scene.buildIn(slot);
    if (!build) continue;
    if (scene.confirmedBuildIn(slot) || known.bootsStarted(slot, *build) < scene.attempts)
      return false;
  }
  return true;
}

// The boots since no build was left, by the record while it is about the
// builds the slots hold now.
int64_t spentSoFar(const BootScene& scene) {
  return scene.spent && scene.spent->builds == scene.builds ? scene.spent->boots : 0;
}

int64_t longestWait(const BootScene& scene) {
  return std::max(scene.panicReboot, scene.panicRebootMax);
}

// The panic restart's wait after K such boots: doubling, up to the longest.
int64_t backoff(const BootScene& scene, int64_t k) {
  int64_t wait = scene.panicReboot;
  for (int64_t i = 0; i < k && wait < longestWait(scene); ++i) wait *= 2;
  return std::min(wait, longestWait(scene));
}

std::string secondsText(int64_t s) { return std::to_string(s) + " s"; }

}  // namespace

const std::optional<BuildId>& BootScene::buildIn(Slot slot) const {
  return builds[slot.index()];
}

bool BootScene::confirmedBuildIn(Slot slot) const {
  // A slot without an executable build is never confirmed, even when the state still holds a
  // confirmation for it.
  const auto& build = buildIn(slot);
  return build && (state.isConfirmed(slot, *build) || copiedConfirmed[slot.index()]);
}

GuardState BootScene::knownState() const {
  GuardState known = state;
  for (Slot slot : {Slot::a, Slot::b}) {
    auto& confirmed = known.confirmedIn(slot);
    // Only the identity changes. The digest stays, since a copy has the same one, and a slot
    // without a recorded confirmation does not gain one here.
    if (copiedConfirmed[slot.index()] && confirmed && buildIn(slot))
      confirmed->build = *buildIn(slot);
  }
  return known;
}

namespace {

// The link names a slot that holds no runnable build, and the other slot
// holds one: the link moves to it, as a rollback would, so that the device
// runs what the link names and the next update cannot overwrite the running
// build. The switch is recorded as the guard's own, with no attempts: how
// its record tells this reason from a build that used up its attempts.
BootPlan planRepair(const BootScene& scene) {
  BootPlan plan;
  const Slot broken = *scene.linkSlot;
  const Slot target = oppositeSlot(broken);
  const BuildId& build = *scene.buildIn(target);
  const GuardState known = scene.knownState();
  auto [pending, done] = switchRecords(known, broken, 0, scene.now);
  plan.repairWhy = scene.buildProblems[broken.index()];
  plan.before = pending;
  plan.switchTo = target;
  plan.switchNoteAt = 0;
  const int64_t started = known.bootsStarted(target, build);
  if (scene.confirmedBuildIn(target)) {
    plan.kind = BootKind::confirmed;
    done.lastFallback->toSha256 = known.confirmedIn(target)->sha256;
    pending.lastFallback->toSha256 = done.lastFallback->toSha256;
    plan.before = pending;
  } else {
    plan.kind = started < scene.attempts ? BootKind::trial : BootKind::untried;
    done.trialIn(target) = Trial{build, started + 1};
    plan.counted = true;
    plan.arm = plan.kind == BootKind::trial;
    if (plan.arm) plan.countedNotes.push_back(trialLine(target, started + 1, scene.attempts));
  }
  plan.after = done;
  plan.programs = chain(scene, {viaLink(plan.kind, target, build)});
  return plan;
}

}  // namespace

std::vector<std::string> loggedLines(const BootPlan& plan) {
  std::vector<std::string> lines = plan.notes;
  lines.insert(lines.end(), plan.countedNotes.begin(), plan.countedNotes.end());
  return lines;
}

namespace {

BootPlan planUnrecorded(const BootScene& scene, Slot linked, const std::string& lead);

// No build left to boot, and a rescue set: the rescue program starts as
// process 1, with a panic restart that slows down boot after boot; no link
// moves, and only the count of such boots is written, up to the bound.
BootPlan planRescue(const BootScene& scene, int64_t k) {
  BootPlan plan;
  plan.kind = BootKind::rescue;
  plan.rescueWhy = anyBuild(scene)
                       ? "no build is confirmed, and each slot's build has used its attempts"
                       : "neither slot holds a runnable build";
  std::vector<Program> first = {{scene.rescue[0], {BootKind::rescue, {}, {}}, scene.rescue}};
  if (scene.linkSlot && scene.buildIn(*scene.linkSlot))
    first.push_back(viaLink(BootKind::untried, *scene.linkSlot, *scene.buildIn(*scene.linkSlot)));
  plan.programs = chain(scene, first);
  std::string line = "no build is left to boot (" + plan.rescueWhy + "): starting the rescue " +
                     scene.rescue[0] + " as process 1";
  if (k < spentBootsWritten) {
    plan.spentWrite = SpentBoots{scene.builds, k + 1};
    plan.panicSeconds = backoff(scene, k);
  } else {
    plan.panicSeconds = longestWait(scene);
    line += ", writing nothing more (this device has written " +
            std::to_string(spentBootsWritten) + " boots of it)";
  }
  plan.notes.push_back(line + "; a panic restarts the machine after " +
                       secondsText(*plan.panicSeconds));
  return plan;
}

// No build left to boot, and no rescue: the builds take their turns, their
// restarts slowed down boot after boot; past the bound nothing more is
// written, and the coin picks.
BootPlan planSpent(const BootScene& scene, BootPlan turn, int64_t k) {
  if (k >= spentBootsWritten) {
    BootPlan plan = planUnrecorded(
        scene, *scene.linkSlot,
        "no build has confirmed within its attempts, and this device has written " +
            std::to_string(spentBootsWritten) + " boots of that: writing nothing more");
    plan.panicSeconds = longestWait(scene);
    plan.notes.push_back("a panic restarts the machine after " + secondsText(*plan.panicSeconds));
    return plan;
  }
  turn.spentWrite = SpentBoots{scene.builds, k + 1};
  turn.panicSeconds = backoff(scene, k);
  // The count must be written before the build starts, as the boot's own.
  turn.counted = true;
  turn.countedNotes.push_back("no build has confirmed within its attempts: boot " +
                              std::to_string(k + 1) + " of " + std::to_string(spentBootsWritten) +
                              " that write; a panic restarts the machine after " +
                              secondsText(*turn.panicSeconds));
  return turn;
}

BootPlan planAsEver(const BootScene& scene);

}  // namespace

bool noBuildLeft(const BootScene& scene) {
  return anyBuild(scene) && nothingBootable(scene, scene.knownState());
}

BootPlan planBoot(const BootScene& scene) {
  const bool spent = nothingBootable(scene, scene.knownState());
  const int64_t k = spentSoFar(scene);
  if (spent && !scene.rescue.empty() && scene.rescueStarts) return planRescue(scene, k);
  BootPlan plan = planAsEver(scene);
  if (!spent || !anyBuild(scene) || !scene.linkSlot) return plan;
  plan = planSpent(scene, std::move(plan), k);
  // A rescue that cannot start is no reason to keep a device from its builds.
  if (!scene.rescue.empty())
    plan.notes.insert(plan.notes.begin(), "the rescue " + scene.rescue[0] +
                                              " is not a program that can start; the builds "
                                              "take their turns instead");
  return plan;
}

namespace {

BootPlan planAsEver(const BootScene& scene) {
  if (scene.linkSlot && !scene.buildIn(*scene.linkSlot) &&
      scene.buildIn(oppositeSlot(*scene.linkSlot)))
    return planRepair(scene);
  BootPlan plan;
  if (!scene.linkSlot || !scene.buildIn(*scene.linkSlot)) {
    plan.kind = BootKind::other;
    const std::string why = scene.linkSlot ? scene.buildProblems[scene.linkSlot->index()]
                                           : scene.linkProblem;
    plan.notes.push_back("the live link names no build to start (" + why +
                         "); trying the slots, then " + std::string(stockInitPath));
    plan.programs = chain(scene, {{std::string(initLinkPath), {BootKind::other, {}, {}}, {}}});
    return plan;
  }

  const Slot slot = *scene.linkSlot;
  const Slot other = oppositeSlot(slot);
  const BuildId& build = *scene.buildIn(slot);
  const GuardState known = scene.knownState();
  for (Slot copied : {Slot::a, Slot::b}) {
    if (known.confirmedIn(copied) != scene.state.confirmedIn(copied))
      plan.notes.push_back("slot " + copied.letter() +
                           " holds its confirmed build under a new identity (a copy, "
                           "with the same digest); recording it");
  }

  if (scene.confirmedBuildIn(slot)) {
    plan.kind = BootKind::confirmed;
    plan.notes.push_back("booting slot " + slot.letter() + ", confirmed");
    GuardState next = known;
    if (finishSwitch(next, slot, true))
      plan.notes.push_back("recording the fallback from slot " + other.letter() +
                           " that a power cut interrupted");
    if (next != scene.state) plan.after = next;
    plan.programs = chain(scene, {viaLink(BootKind::confirmed, slot, build)});
    return plan;
  }

  const int64_t started = known.bootsStarted(slot, build);
  if (started < scene.attempts) {
    plan.kind = BootKind::trial;
    GuardState next = known;
    if (finishSwitch(next, slot, false))
      plan.notes.push_back("recording the switch from slot " + other.letter() +
                           " that a power cut interrupted");
    next.trialIn(slot) = Trial{build, started + 1};
    plan.before = next;
    plan.counted = true;
    plan.arm = true;
    plan.countedNotes.push_back(trialLine(slot, started + 1, scene.attempts));
    plan.programs = chain(scene, {viaLink(BootKind::trial, slot, build)});
    return plan;
  }

  if (scene.confirmedBuildIn(other)) {
    plan.kind = BootKind::fallback;
    auto [pending, done] = switchRecords(known, slot, started, scene.now);
    pending.lastFallback->toSha256 = known.confirmedIn(other)->sha256;
    done.lastFallback->toSha256 = known.confirmedIn(other)->sha256;
    done.trialIn(slot).reset();
    plan.before = pending;
    plan.switchTo = other;
    plan.after = done;
    plan.switchNoteAt = plan.notes.size();
    plan.switchWhy = whyEnded(scene, slot, started);
    plan.programs = chain(scene, {viaLink(BootKind::fallback, other, *scene.buildIn(other))});
    return plan;
  }

  const auto& otherBuild = scene.buildIn(other);
  if (!otherBuild) {
    plan.kind = BootKind::untried;
    plan.notes.push_back("slot " + slot.letter() + ": its build had " + attemptsText(started) +
                         " without confirmation, and slot " + other.letter() +
                         " holds no build to try; booting it with nothing armed");
    plan.programs = chain(scene, {viaLink(BootKind::untried, slot, build)});
    return plan;
  }

  const int64_t otherStarted = known.bootsStarted(other, *otherBuild);
  const bool otherHasAttempts = otherStarted < scene.attempts;
  if (const auto& f = known.lastFallback;
      !otherHasAttempts && f && !f->done && f->to == slot) {
    // Both have used their attempts, and a power cut fell after the switch
    // to this one: it is its turn.
    plan.kind = BootKind::untried;
    GuardState next = known;
    (void)finishSwitch(next, slot, false);
    next.trialIn(slot) = Trial{build, started + 1};
    plan.before = next;
    plan.counted = true;
    plan.notes.push_back("recording the switch from slot " + other.letter() +
                         " that a power cut interrupted; booting slot " + slot.letter() +
                         " with nothing armed");
    plan.programs = chain(scene, {viaLink(BootKind::untried, slot, build)});
    return plan;
  }

  // The other slot's build is next: on trial while it has attempts left,
  // and otherwise, both having used theirs, the two take turns with nothing
  // armed, so that one that cannot boot hands over at the next boot.
  auto [pending, done] = switchRecords(known, slot, started, scene.now);
  done.trialIn(other) = Trial{*otherBuild, otherStarted + 1};
  plan.kind = otherHasAttempts ? BootKind::trial : BootKind::untried;
  plan.before = pending;
  plan.switchTo = other;
  plan.after = done;
  plan.counted = true;
  plan.arm = otherHasAttempts;
  plan.switchNoteAt = plan.notes.size();
  plan.switchWhy = whyEnded(scene, slot, started);
  if (otherHasAttempts)
    plan.countedNotes.push_back(trialLine(other, otherStarted + 1, scene.attempts));
  plan.programs = chain(scene, {viaLink(plan.kind, other, *otherBuild)});
  return plan;
}

}  // namespace

void completeSwitch(BootPlan& plan, const std::string& from, const std::string& to) {
  if (!plan.switchNoteAt || !plan.after || !plan.after->lastFallback) return;
  for (auto* state : {&plan.before, &plan.after}) {
    Fallback& f = *(*state)->lastFallback;
    f.fromSha256 = from;
    if (f.toSha256.empty()) f.toSha256 = to;
  }
  const Fallback& f = *plan.after->lastFallback;
  // "B (sha256:...) to slot A (sha256:...)", after "from slot".
  const std::string builds = f.from.letter() + " (" + shortDigest(f.fromSha256) +
                             ") to slot " + f.to.letter() + " (" + shortDigest(f.toSha256) +
                             ")";
  const std::string ended = !plan.switchWhy.empty()
                                ? plan.switchWhy
                                : attemptsText(f.attempts) + " of slot " + f.from.letter() +
                                      " ended without confirmation";
  std::string line;
  if (f.attempts == 0) {
    const std::string why = "slot " + f.from.letter() + " holds no runnable build (" +
                            plan.repairWhy + ")";
    if (plan.kind == BootKind::confirmed)
      line = "switching from slot " + builds + ", confirmed: " + why;
    else if (plan.kind == BootKind::trial)
      line = "switching from slot " + builds + ": " + why + ", and slot " + f.to.letter() +
             " holds one not yet confirmed";
    else
      line = "switching from slot " + builds + ": " + why + ", and the build in slot " +
             f.to.letter() + " has used its attempts; it starts with nothing armed";
  } else if (plan.kind == BootKind::fallback) {
    line = "falling back from slot " + builds + ": " + ended;
  } else if (plan.kind == BootKind::trial) {
    line = "switching from slot " + builds + ": " + ended + ", and slot " + f.to.letter() +
           " holds no confirmed build to fall back to, but one with attempts left";
  } else {
    const int64_t toStarted = plan.after->trialIn(f.to)->bootsStarted - 1;
    line = "switching from slot " + builds + ": neither build has confirmed within its attempts " +
           "(slot " + f.from.letter() + " has started " + bootsText(f.attempts) + ", slot " +
           f.to.letter() + " " + std::to_string(toStarted) +
           "); they take turns, with nothing armed";
  }
  plan.notes.insert(plan.notes.begin() + static_cast<std::ptrdiff_t>(*plan.switchNoteAt), line);
  plan.switchNoteAt.reset();
}

namespace {

BootPlan planUnrecorded(const BootScene& scene, Slot linked, const std::string& cannot) {
  BootPlan plan;
  const Slot other = oppositeSlot(linked);
  const auto& build = scene.buildIn(linked);
  if (scene.confirmedBuildIn(other)) {
    plan.kind = BootKind::direct;
    plan.notes.push_back(cannot + "; starting slot " + other.letter() +
                         ", confirmed, by its own path for this boot only");
    std::vector<Program> first = {byOwnPath(other, *scene.buildIn(other))};
    if (build) first.push_back(viaLink(BootKind::untried, linked, *build));
    plan.programs = chain(scene, first);
    return plan;
  }
  std::vector<Slot> holding;
  for (Slot slot : {linked, other})
    if (scene.buildIn(slot)) holding.push_back(slot);
  if (holding.empty()) {
    plan.kind = BootKind::other;
    plan.notes.push_back(cannot + "; no slot holds a build to start");
    plan.programs = chain(scene, {{std::string(initLinkPath), {BootKind::other, {}, {}}, {}}});
    return plan;
  }
  // Without a memory between boots, chance is what keeps a build that
  // cannot boot from being started at every one of them.
  const bool random = holding.size() == 2;
  const Slot chosen = random ? holding[scene.coin & 1] : holding[0];
  plan.chosenAtRandom = random;
  const std::string choice =
      random ? ", and neither slot holds a confirmed build: slot " + chosen.letter() +
                   ", chosen at random, "
             : "; slot " + chosen.letter() + " ";
  if (chosen == linked) {
    plan.kind = scene.confirmedBuildIn(linked) ? BootKind::confirmed : BootKind::untried;
    plan.notes.push_back(random ? cannot + choice + "starts with nothing armed"
                                : cannot + "; booting slot " + linked.letter() +
                                      " with nothing armed");
    plan.programs = chain(scene, {viaLink(plan.kind, linked, *build)});
    return plan;
  }
  plan.kind = BootKind::direct;
  plan.notes.push_back(cannot + choice + "starts by its own path, with nothing armed");
  std::vector<Program> first = {byOwnPath(chosen, *scene.buildIn(chosen))};
  if (build) first.push_back(viaLink(BootKind::untried, linked, *build));
  plan.programs = chain(scene, first);
  return plan;
}

}  // namespace

BootPlan planWithoutWrites(const BootScene& scene, Slot linked, const std::string& why) {
  return planUnrecorded(scene, linked, "cannot record this boot (" + why + ")");
}
