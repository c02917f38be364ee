// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/next_boot.h"

#include "guard/layout.h"

namespace {

bool runs(const BootScene& scene, const Program& program, std::optional<Slot> linked) {
  if (program.path == stockInitPath) return true;
  if (program.record.kind == BootKind::rescue) return scene.rescueStarts;
  if (program.path == initLinkPath)
    return linked ? scene.buildIn(*linked).has_value() : scene.linkStarts;
  return program.record.slot && scene.buildIn(*program.record.slot);
}

}  // namespace

Program firstThatRuns(const BootScene& scene, const std::vector<Program>& programs) {
  for (const Program& program : programs) {
    // The link names the slot it was switched to, else the one it named.
    const std::optional<Slot> linked =
        program.path == initLinkPath && program.record.slot ? program.record.slot : scene.linkSlot;
    if (runs(scene, program, linked)) return program;
  }
  return programs.back();
}

NextBoot foreseeBoot(const BootScene& scene, BootPlan plan) {
  NextBoot next;
  next.starts = firstThatRuns(scene, plan.programs);
  const auto& written = plan.after ? plan.after : plan.before;
  if (plan.counted && written && next.starts.record.slot && next.starts.record.build)
    next.boot = written->bootsStarted(*next.starts.record.slot, *next.starts.record.build);
  next.writes = plan.before || plan.after || plan.switchTo || plan.spentWrite;
  // Only a failure the boot cannot go on from replaces the plan: the first
  // write, the switch, or a later write that counts the boot (carry_out.cc).
  const bool dependsOnWrites =
      scene.linkSlot &&
      (plan.before || plan.switchTo || ((plan.after || plan.spentWrite) && plan.counted));
  if (dependsOnWrites) {
    next.unwritable = planWithoutWrites(scene, *scene.linkSlot, "the write fails");
    next.startsIfUnwritable = firstThatRuns(scene, next.unwritable->programs);
  }
  next.plan = std::move(plan);
  return next;
}
