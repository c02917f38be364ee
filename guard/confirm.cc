// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/confirm.h"

#include "base/console.h"
#include "base/sys.h"
#include "base/text.h"
#include "fileops/digest.h"
#include "guard/boot_dir_lock.h"
#include "guard/boot_record.h"
#include "guard/config.h"
#include "guard/history.h"
#include "guard/layout.h"
#include "guard/state.h"
#include "slots/slots.h"

namespace {

// The live link's slot; an error naming why there is none.
Result<Slot> linkedSlot() {
  // Both failures come back as errors, so a caller that gets a value has a slot that the link
  // really named.
  auto link = readLiveLink();
  // The code of this error matters as well as its text: cmdAdopt compares it with EINVAL to tell a
  // boot directory that is not arranged from other failures.
  if (!link.ok()) return wrap("cannot read the live link", link.error());
  if (!link.value().slot)
    return errorf("the live link names no slot: " + quote(link.value().text));
  return *link.value().slot;
}

// The state to add a confirmation to, read through a link as at boot: one
// that is no state (garbage, a FIFO, a link to nothing) is replaced, its
// name moved aside when it is not a regular file; one that the system
// cannot read is an error.
Result<GuardState> stateToUpdate() {
  auto state = readState();
  if (state.ok()) return state.value().value_or(GuardState{});
  if (state.error().code != 0) return state.error();
  return GuardState{};
}

void warn(const std::string& line) { printErr("slotflip-guard: WARNING: " + line + "\n"); }

// The digest of the build in SLOT, which must still be BUILD after it is
// read.
Result<std::string> digestOfBuild(Slot slot, const BuildId& build) {
  const std::string path = slotPath(slot);
  auto digest = fileHash(path);
  if (!digest.ok()) return wrap("cannot read slot " + slot.letter(), digest.error());
  auto after = observeBuild(path);
  if (!after.ok() || after.value() != build)
    return errorf("slot " + slot.letter() + " changed while it was read");
  return digest.value();
}

// Records BUILD, whose digest is DIGEST, as confirmed in SLOT.
Status recordConfirmation(GuardState state, Slot slot, const BuildId& build,
                          const std::string& digest) {
  state.confirmedIn(slot) = ConfirmedBuild{build, digest};
  state.trialIn(slot).reset();
  if (Status written = writeState(state, warn); !written.ok())
    return wrap("cannot record the confirmation", written.error());
  return success();
}

// The confirmation of BUILD in SLOT by BY, and the end of the attempt it
// confirms, which STATE (before the confirmation) counted.
std::vector<HistoryEvent> confirmedEvents(const GuardState& state, Slot slot, const BuildId& build,
                                          const std::string& digest, const std::string& by) {
  std::vector<HistoryEvent> events;
  if (const int64_t attempt = state.bootsStarted(slot, build); attempt > 0)
    events.push_back({"ended",
                      {{"slot", slot.letter()},
                       {"attempt", std::to_string(attempt)},
                       {"ended", "confirmed by " + by}}});
  events.push_back({"confirmed", {{"slot", slot.letter()}, {"build", digest}, {"by", by}}});
  return events;
}

// The history only tells: a confirmation it cannot record stands.
void tellHistory(const std::vector<HistoryEvent>& events) {
  if (Status recorded = recordHistory(events, false, warn); !recorded.ok())
    warn("cannot record the history: " + recorded.error().message);
}

void handBackWatchdog(const GuardConfig& config) {
  if (!config.watchdog || config.handback != WatchdogHandback::disarm) return;
  const std::string device(watchdogPath);
  // A device without a watchdog has nothing to hand back, and gets no message.
  if (!statPath(device).ok()) return;
  // The confirmation is already on disk by now, so a failure to stop the watchdog is a warning and
  // does not fail the command.
  if (Status stopped = disarmWatchdog(device); !stopped.ok())
    printErr("slotflip-guard: WARNING: the watchdog keeps running: " +
             stopped.error().message + "\n");
  else
    printOut("slotflip-guard: watchdog stopped\n");
}

}  // namespace

Status cmdConfirm(const std::string& by) {
  auto record = readBootRecord();
  if (!record.ok())
    return wrap("cannot tell what this boot started", record.error());
  if (!record.value())
    return errorf("this boot did not start through slotflip-guard; nothing confirmed");
  const BootRecord& booted = *record.value();
  if (!booted.slot)
    return errorf("this boot started no slot; nothing confirmed");

  auto slot = linkedSlot();
  if (!slot.ok()) return slot.error();
  if (slot.value() != *booted.slot)
    return errorf("the live link names slot " + slot.value().letter() +
                  ", but this boot started slot " + booted.slot->letter() +
                  "; nothing confirmed");
  auto build = observeBuild(slotPath(*booted.slot));
  if (!build.ok() || build.value() != *booted.build)
    return errorf("slot " + booted.slot->letter() +
                  " holds another build than the one this boot started; nothing confirmed");

  // Serialised with `check` and the deadline's watcher, which run now too.
  auto lock = BootDirLock::take();
  if (!lock.ok()) return wrap("cannot record the confirmation", lock.error());
  auto state = stateToUpdate();
  if (!state.ok()) return wrap("cannot record the confirmation", state.error());
  const std::string already =
      "slotflip-guard: slot " + booted.slot->letter() + " is confirmed already\n";
  if (state.value().isConfirmed(*booted.slot, *booted.build)) {
    printOut(already);
    return success();
  }
  auto digest = digestOfBuild(*booted.slot, *booted.build);
  if (!digest.ok()) return digest.error();
  // A copy of the build confirmed there (an image, a restore) is that build:
  // the boot records its new identity when it can write, and the next boot
  // knows it again by its digest when it cannot.
  if (const auto& confirmed = state.value().confirmedIn(*booted.slot);
      confirmed && confirmed->sha256 == digest.value()) {
    printOut(already);
    return success();
  }
  if (Status recorded =
          recordConfirmation(state.value(), *booted.slot, *booted.build, digest.value());
      !recorded.ok())
    return recorded;
  printOut("slotflip-guard: confirmed slot " + booted.slot->letter() + " (sha256:" +
           digest.value().substr(0, 16) + ")\n");
  tellHistory(confirmedEvents(state.value(), *booted.slot, *booted.build, digest.value(), by));
  if (booted.kind == BootKind::trial) handBackWatchdog(loadConfig().config);
  return success();
}

Status cmdAdopt() {
  // Serialised with the other writers of a running system, as confirm is.
  // Without a boot directory there is nothing to adopt, as said below.
  auto lock = BootDirLock::take();
  if (!lock.ok() && lock.error().code != ENOENT) return wrap("cannot adopt", lock.error());
  // Whatever is at the state's name is the guard's memory, even one that
  // cannot be read: adopting over it could confirm a build that was never
  // confirmed.
  const std::string statePath(guardStatePath);
  if (auto st = lstatPath(statePath); st.ok() || st.error().code != ENOENT) {
    auto existing = readState();
    if (existing.ok() && existing.value()) {
      printOut("slotflip-guard: the guard keeps its state already; nothing adopted\n");
      return success();
    }
    const std::string why = !existing.ok() ? existing.error().message
                            : !st.ok()     ? st.error().message
                                           : "it went away while it was read";
    printOut("slotflip-guard: " + statePath + " is there but is no state the guard can read (" +
             why + "); nothing adopted: the next boot is a trial, and its confirmation records "
             "the build\n");
    return success();
  }
  auto slot = linkedSlot();
  if (!slot.ok() && slot.error().code == EINVAL) {
    printOut("slotflip-guard: the boot directory is not arranged yet (" +
             std::string(initLinkPath) + " is not a link); nothing adopted: run " +
             "slotflip -setup, then slotflip-guard adopt\n");
    return success();
  }
  if (!slot.ok()) {
    printOut("slotflip-guard: no build to adopt (" + slot.error().message +
             "); nothing adopted: the first boot through the guard is a trial, unless "
             "slotflip-guard adopt runs once the live link names a build\n");
    return success();
  }
  auto build = observeBuild(slotPath(slot.value()));
  if (!build.ok()) {
    printOut("slotflip-guard: no build to adopt (" + build.error().message +
             "); nothing adopted: the first boot through the guard is a trial, unless "
             "slotflip-guard adopt runs once the live link names a build\n");
    return success();
  }
  auto digest = digestOfBuild(slot.value(), build.value());
  if (!digest.ok()) return digest.error();
  if (Status recorded = recordConfirmation(GuardState{}, slot.value(), build.value(), digest.value());
      !recorded.ok())
    return recorded;
  printOut("slotflip-guard: adopted the build in slot " + slot.value().letter() +
           " (sha256:" + digest.value().substr(0, 16) + ") as confirmed\n");
  tellHistory(confirmedEvents(GuardState{}, slot.value(), build.value(), digest.value(), "adopt"));
  return success();
}
