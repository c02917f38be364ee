// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/boot_history.h"

namespace {

std::string attemptsText(int64_t n) {
  return std::to_string(n) + (n == 1 ? " trial boot" : " trial boots");
}

// Why the guard left FROM, as its record of the switch says.
std::string reasonOf(const BootPlan& plan, const Fallback& f) {
  // No attempts on the record means that the switch followed no trial: the slot had nothing to
  // run, and the plan's repair text says why. This is tested first, as the texts below speak of
  // trials that took place.
  if (f.attempts == 0)
    return "slot " + f.from.letter() + " held no runnable build (" + plan.repairWhy + ")";
  if (plan.kind == BootKind::untried) return "neither build has confirmed within its attempts";
  // What the health checks recorded of those attempts, as the switch's line says it.
  if (!plan.switchWhy.empty()) return plan.switchWhy;
  return attemptsText(f.attempts) + " of slot " + f.from.letter() + " ended without confirmation";
}

}  // namespace

std::vector<HistoryEvent> historyOfBoot(const BootScene& scene, const BootPlan& plan,
                                        const std::string& digest) {
  // The events are added in the order they happened: the end of the last attempt, copies
  // recognised, the switch, the rescue, then the trial now starting.
  std::vector<HistoryEvent> events;
  if (!plan.before && !plan.after && !plan.switchTo && !plan.spentWrite) return events;
  // The boot before this one was an attempt of the linked build, which
  // this boot would not count again had it been confirmed.
  if (const auto& link = scene.linkSlot; link && scene.buildIn(*link) &&
                                         !scene.confirmedBuildIn(*link)) {
    // Reads the count as it stood before this boot. With 3 attempts allowed, a count of 2 reports
    // attempt 2 as ended; 0 means that none was started, and a count above the limit is no
    // numbered attempt, so neither adds an event.
    const int64_t started = scene.state.bootsStarted(*link, *scene.buildIn(*link));
    if (started >= 1 && started <= scene.attempts)
      events.push_back({"ended",
                        {{"slot", link->letter()},
                         {"attempt", std::to_string(started)},
                         {"ended", scene.lastBootEnded.empty() ? std::string(unknownEnding)
                                                               : scene.lastBootEnded}}});
  }
  // The state as read is compared with the one that knownState derives from the scene: a slot
  // whose confirmed build differs between them is reported as confirmed by copy, with the digest
  // of the derived one.
  const GuardState known = scene.knownState();
  for (Slot slot : {Slot::a, Slot::b})
    if (known.confirmedIn(slot) != scene.state.confirmedIn(slot))
      events.push_back({"confirmed",
                        {{"slot", slot.letter()},
                         {"build", known.confirmedIn(slot)->sha256},
                         {"by", "copy"}}});
  // The switch is told from the Fallback in the state to be written after it, so a switch without
  // that record adds no event. Only a plan of kind fallback is called a fallback; the same change
  // of link in another kind of boot is a switch.
  if (plan.switchTo && plan.after && plan.after->lastFallback) {
    const Fallback& f = *plan.after->lastFallback;
    events.push_back({plan.kind == BootKind::fallback ? "fallback" : "switch",
                      {{"from", f.from.letter()},
                       {"from_build", f.fromSha256},
                       {"to", f.to.letter()},
                       {"to_build", f.toSha256},
                       {"reason", reasonOf(plan, f)}}});
  }
  const BootRecord& first = plan.programs.front().record;
  if (first.kind == BootKind::rescue)
    events.push_back({"rescue", {{"program", plan.programs.front().path}, {"reason", plan.rescueWhy}}});
  if (plan.arm && plan.counted && first.slot && first.build) {
    // Prefers the state written after a switch to the one written before it, as that is the later.
    // The attempt number is read from the written state, not from the scene, whose count does not
    // include this boot. A counted plan must therefore carry one of the two, since the pointer is
    // followed unchecked.
    const auto& written = plan.after ? plan.after : plan.before;
    events.push_back({"trial",
                      {{"slot", first.slot->letter()},
                       {"build", digest},
                       {"attempt", std::to_string(written->bootsStarted(*first.slot, *first.build))},
                       {"attempts", std::to_string(scene.attempts)},
                       {"ended", ""}}});
  }
  return events;
}
