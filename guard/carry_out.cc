// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/carry_out.h"

#include "fileops/activate_slot.h"
#include "fileops/digest.h"
#include "guard/boot_history.h"
#include "guard/history.h"
#include "guard/last_boot.h"
#include "guard/spent_boots.h"
#include "guard/kernel_log.h"
#include "guard/writable_boot_dir.h"

namespace {

// Carries a boot plan out against the disk and returns the plan that holds afterwards.
// takeSwitchDigests has to run before carryOut, since the digests belong in the state that
// carryOut writes. The writes go in a fixed order: the state before the switch, the link, the
// state after it, the spent boots, then the history. A failure that matters to the boot swaps the
// plan for one without writes, and the others are only logged.
std::string digestOf(Slot slot) {
  auto digest = fileHash(slotPath(slot));
  // An unreadable build gives an empty digest, not an error, so it cannot hold up the boot.
  return digest.ok() ? digest.value() : std::string();
}

// A switch of the link, or anything but a confirmed boot or a trial, is
// what someone looking at the device must see.
LogLevel levelOf(const BootPlan& plan) {
  const bool routine = (plan.kind == BootKind::confirmed || plan.kind == BootKind::trial) &&
                       !plan.switchTo;
  return routine ? LogLevel::notice : LogLevel::error;
}

void logNotes(const BootPlan& plan, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) logLine(levelOf(plan), note);
}

}  // namespace

void takeSwitchDigests(BootPlan& plan) {
  if (!plan.switchNoteAt || !plan.after || !plan.after->lastFallback) return;
  const Fallback& f = *plan.after->lastFallback;
  // A target digest the plan already has is kept, which spares reading that build again.
  completeSwitch(plan, digestOf(f.from), f.toSha256.empty() ? digestOf(f.to) : f.toSha256);
}

BootPlan carryOut(BootPlan plan, const BootScene& scene) {
  logNotes(plan, plan.notes);
  // Without a link that names a slot, the only write is the count of the
  // rescue's boots, whose failure changes nothing of the boot.
  if (!scene.linkSlot && !plan.spentWrite) return plan;
  const Slot linked = scene.linkSlot.value_or(Slot::a);
  // Returning through this leaves carryOut early, so no later write and no history follows. The
  // caller passes the slot the link names at that moment.
  auto withoutWrites = [&](Slot linkedNow, const std::string& why) {
    BootPlan instead = planWithoutWrites(scene, linkedNow, why);
    logNotes(instead, loggedLines(instead));
    return instead;
  };
  std::vector<HistoryEvent> moves;
  // The writers get this callback: each line is logged at once and also kept as an event for the
  // history.
  auto report = [&moves](const std::string& line) {
    logLine(LogLevel::warning, line);
    moves.push_back({"moved", {{"said", line}}});
  };
  WritableBootDir dir;
  // This comes before the switch, so on failure the link still names its old slot.
  if (plan.before) {
    if (Status written = dir.run([&] { return writeState(*plan.before, report); });
        !written.ok())
      return withoutWrites(linked, written.error().message);
  }
  if (plan.switchTo) {
    // Holds an error only until the lambda fills it; the value is read after the run has
    // succeeded.
    Result<Activation> activated = errorf("");
    Status switched = dir.run([&] {
      activated = activateSlot(*plan.switchTo);
      return activated.status();
    });
    if (!switched.ok()) return withoutWrites(linked, switched.error().message);
    if (activated.value().staleRecord)
      logLine(LogLevel::warning, "the slot record was not rewritten: " +
                                     activated.value().staleRecord->message);
  }
  if (plan.after) {
    if (Status written = dir.run([&] { return writeState(*plan.after, report); });
        !written.ok()) {
      // The link may have moved by now: with a linked and a switch to b, the replacement plan must
      // start from b. A plan that did not count the boot goes on with a warning.
      if (plan.counted) return withoutWrites(plan.switchTo.value_or(linked),
                                             written.error().message);
      logLine(LogLevel::warning,
              (plan.kind == BootKind::fallback ? "cannot record that the fallback is done: "
                                               : "cannot update the guard's state: ") +
                  written.error().message);
    }
  }
  if (plan.spentWrite) {
    if (Status written = dir.run([&] { return writeSpentBoots(*plan.spentWrite, report); });
        !written.ok()) {
      if (plan.counted) return withoutWrites(plan.switchTo.value_or(linked), written.error().message);
      logLine(LogLevel::warning, "cannot record the boot: " + written.error().message);
    }
  }
  // The trial line follows the count it reports.
  logNotes(plan, plan.countedNotes);
  // The history rides on the boot's own writes; what it cannot record
  // changes nothing of the boot.
  const BootRecord& first = plan.programs.front().record;
  // The scene is const, so the ending of the last boot is added to a copy.
  BootScene told = scene;
  told.lastBootEnded = lastBootEnding(scene);
  // The build is read for its digest only when the plan arms the boot and its first program has a
  // slot.
  std::vector<HistoryEvent> events =
      historyOfBoot(told, plan, plan.arm && first.slot ? digestOf(*first.slot) : "");
  // The moved lines go in front, as they were reported before the history was put together.
  events.insert(events.begin(), moves.begin(), moves.end());
  if (events.empty()) return plan;
  if (Status recorded = dir.run([&] { return recordHistory(events, true, report); });
      !recorded.ok())
    logLine(LogLevel::warning, "cannot record the history: " + recorded.error().message);
  return plan;
}
