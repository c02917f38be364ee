// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/arm.h"

#include <fcntl.h>

#include <exception>
#include <string>

#include "base/sys.h"
#include "base/text.h"
#include "guard/kernel_log.h"
#include "guard/last_resort.h"
#include "guard/layout.h"
#include "guard/boot_dir_lock.h"
#include "guard/check_record.h"
#include "guard/restart.h"
#include "guard/state.h"
#include "guard/writable_boot_dir.h"

namespace {

using std::chrono::seconds;

// Gives a trial boot three independent ways to end in a restart: the kernel's panic timeout, the
// watchdog device and a forked process that polls for the confirmation. armTrial sets them up in
// that order, and each logs its own failure and returns, so one that cannot be armed does not hold
// up the next. The forked watcher shares no memory with the boot; it learns of a confirmation by
// rereading the guard's state until the deadline, then asks for a reboot and at last forces one.
std::string secondsText(seconds s) { return std::to_string(s.count()) + " s"; }

// Runs USE with /proc mounted, mounting it for the moment when the kernel
// has not; false when it cannot be.
template <typename Use>
bool withProc(const char* what, Use use) {
  bool mounted = false;
  if (!statPath(std::string(panicSettingPath)).ok()) {
    if (Status m = mountPseudo("proc", std::string(procDir)); !m.ok()) {
      logLine(LogLevel::error, std::string("cannot ") + what + ": " + m.error().message);
      return false;
    }
    mounted = true;
  }
  use();
  if (mounted) (void)unmountPath(std::string(procDir));
  return true;
}

// The command line's panic= setting stands unless it leaves a panic
// standing (0); with /proc not mounted yet, it is mounted for the moment.
void armPanicReboot(const GuardConfig& config) {
  const std::string setting(panicSettingPath);
  (void)withProc("set the reboot after a panic", [&] {
    auto current = readWholeFile(setting);
    const std::string value = current.ok() ? std::string(trimSpace(current.value())) : "";
    if (!current.ok()) {
      logLine(LogLevel::error, "cannot set the reboot after a panic: " + current.error().message);
    } else if (value != "0") {
      logLine(LogLevel::notice, "a kernel panic restarts the machine (panic=" + value + ")");
    } else if (Status set = writeWholeFile(setting, std::to_string(config.panicReboot.count()), 0644);
               !set.ok()) {
      logLine(LogLevel::error, "cannot set the reboot after a panic: " + set.error().message);
    } else {
      logLine(LogLevel::notice, "a kernel panic restarts the machine after " +
                                    secondsText(config.panicReboot));
    }
  });
}

void armHardwareWatchdog(const GuardConfig& config) {
  const std::string device(watchdogPath);
  if (!config.watchdog) return;
  if (!statPath(device).ok()) {
    logLine(LogLevel::notice, "no watchdog device; the deadline alone restarts a hung trial");
    return;
  }
  auto armed = armWatchdog(device, static_cast<int>(config.watchdogTimeout.count()));
  if (!armed.ok()) {
    logLine(LogLevel::error, "cannot arm the watchdog: " + armed.error().message);
    return;
  }
  logLine(LogLevel::notice, "watchdog armed: it restarts the machine " +
                                secondsText(seconds(armed.value())) +
                                " from now unless it is fed or the boot confirmed");
}

void startDeadlineWatch(const GuardConfig& config, Slot slot, const BuildId& build) {
  // Taken before the fork, so a slow start of the child does not extend it. It is a point in time,
  // not a duration: armed 8 s after boot with a confirmDeadline of 300 s, it is 308 s.
  const auto deadline = sinceBoot() + config.confirmDeadline;
  auto pid = forkProcess();
  if (!pid.ok()) {
    logLine(LogLevel::error, "cannot watch the confirmation deadline: " + pid.error().message);
    return;
  }
  if (pid.value() != 0) {
    logLine(LogLevel::notice, "a boot not confirmed within " +
                                  secondsText(config.confirmDeadline) +
                                  " restarts the machine");
    return;
  }
  // The watcher never returns into the boot: whatever it meets, it ends.
  try {
    startSession();
    watchDeadline(config, slot, build, deadline);
  } catch (const std::exception& e) {
    startLastResort(e.what());
  } catch (...) {
    startLastResort("an exception of an unknown type");
  }
  // Without this the child would return through armTrial and go on to start an init of its own
  // beside the parent's.
  exitProcess(0);
}

// Whether RECORD tells how ATTEMPT of BUILD in SLOT ended.
bool endsWith(const CheckRecord& record, Slot slot, const BuildId& build, int64_t attempt) {
  const auto& trials = record.trialsIn(slot);
  return trials && trials->build == build && !trials->ends.empty() &&
         trials->ends.back().attempt == attempt;
}

// Why this attempt ended, unless a check has said so already.
void recordUnconfirmed(const GuardConfig& config, Slot slot, const BuildId& build) {
  auto lock = BootDirLock::take();
  auto state = readState();
  if (!lock.ok() || !state.ok() || !state.value()) return;
  const int64_t attempt = state.value()->bootsStarted(slot, build);
  if (attempt == 0 || state.value()->isConfirmed(slot, build)) return;
  auto existing = readCheckRecord();
  CheckRecord record = existing.ok() ? existing.value().value_or(CheckRecord{}) : CheckRecord{};
  if (endsWith(record, slot, build, attempt)) return;
  record.recordEnd(slot, build,
                   {attempt, TrialEnd::Kind::unconfirmed, config.confirmDeadline.count(), "", ""},
                   false);
  // A build that never got to make the root writable leaves it as the guard
  // left it, read-only; the machine restarts right after.
  WritableBootDir dir;
  if (Status written = dir.run([&] { return writeCheckRecord(record); }); !written.ok())
    logLine(LogLevel::warning, "cannot record why the trial ended: " + written.error().message);
}

int64_t attemptOf(Slot slot, const BuildId& build) {
  auto state = readState();
  return state.ok() && state.value() ? state.value()->bootsStarted(slot, build) : 0;
}

// Whether a check has recorded how this attempt ended, and so asked for
// the restart itself.
bool endRecorded(Slot slot, const BuildId& build, int64_t attempt) {
  auto record = readCheckRecord();
  return attempt != 0 && record.ok() && record.value() &&
         endsWith(*record.value(), slot, build, attempt);
}

// An unreadable state, an absent one and a confirmation of another slot or build all count as
// unconfirmed. A failed read therefore does not end the watch; the next poll reads again.
bool confirmedNow(Slot slot, const BuildId& build) {
  auto state = readState();
  return state.ok() && state.value() && state.value()->isConfirmed(slot, build);
}

}  // namespace

void setPanicRestart(std::chrono::seconds wait) {
  const std::string setting(panicSettingPath);
  (void)withProc("set the reboot after a panic", [&] {
    if (Status set = writeWholeFile(setting, std::to_string(wait.count()), 0644); !set.ok())
      logLine(LogLevel::error, "cannot set the reboot after a panic: " + set.error().message);
  });
}

void armTrial(const GuardConfig& config, Slot slot, const BuildId& build) {
  armPanicReboot(config);
  armHardwareWatchdog(config);
  startDeadlineWatch(config, slot, build);
}

void watchDeadline(const GuardConfig& config, Slot slot, const BuildId& build,
                   std::chrono::nanoseconds deadline) {
  // A look every few seconds costs nothing beside a boot, and the watcher
  // ends soon after the confirmation.
  constexpr seconds pollInterval{2};
  // Behind the restart a failed check has asked for, later than the
  // check's own forced one: a clean shutdown stops the check first.
  constexpr seconds afterTheCheck{10};
  const int64_t attempt = attemptOf(slot, build);
  for (;;) {
    if (confirmedNow(slot, build)) return;
    if (endRecorded(slot, build, attempt)) {
      restartByForceAfter(config.rebootGrace + afterTheCheck);
      return;
    }
    const auto left = deadline - sinceBoot();
    if (left <= std::chrono::nanoseconds::zero()) break;
    sleepFor(std::min<std::chrono::nanoseconds>(left, pollInterval));
  }
  logLine(LogLevel::error, "slot " + slot.letter() + ": not confirmed within " +
                               secondsText(config.confirmDeadline) +
                               " of its start; restarting the machine");
  recordUnconfirmed(config, slot, build);
  restartMachine(config);
}
