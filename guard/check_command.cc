// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/check_command.h"

#include <sys/stat.h>

#include <functional>

#include "base/console.h"
#include "base/sys.h"
#include "fileops/digest.h"
#include "guard/boot_dir_lock.h"
#include "guard/boot_record.h"
#include "guard/check_list.h"
#include "guard/check_record.h"
#include "guard/check_runner.h"
#include "guard/config.h"
#include "guard/confirm.h"
#include "guard/kernel_log.h"
#include "guard/layout.h"
#include "guard/restart.h"
#include "guard/state.h"
#include "guard/systemd_units.h"

namespace {

using Kind = TrialEnd::Kind;

// The runner ends a check this long before the deadline's watcher would
// restart the machine, so that the check, not the watcher, is named.
constexpr std::chrono::seconds deadlineMargin{2};
// Kept as a whole PATH entry, since bootEnvironment puts it into the list as it stands.
constexpr std::string_view checkSearchPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What this boot started, as the checks are told and the record keeps it.
struct Booted {
  // Empty when the boot record cannot be read or there is none; the environment then says
  // unguarded.
  std::optional<BootRecord> record;
  GuardState state;
  bool trial = false;
  int64_t attempt = 0;  // of the trial
  std::string digest;   // of the build; empty when unknown
};

// Gathers what can be learned of this boot without ever failing: whatever cannot be read keeps its
// default. Trial turns true only after slot and build are known to be there, and endTrial relies
// on that when it dereferences both.
Booted lookAtBoot() {
  Booted b;
  auto record = readBootRecord();
  if (record.ok()) b.record = record.value();
  auto state = readState();
  if (state.ok() && state.value()) b.state = *state.value();
  if (!b.record || !b.record->slot || !b.record->build) return b;
  const Slot slot = *b.record->slot;
  const BuildId& build = *b.record->build;
  // The boot record keeps saying trial after the build is confirmed, so the state is asked too. A
  // second check in the same boot then counts as an ordinary one and cannot restart the machine.
  b.trial = b.record->kind == BootKind::trial && !b.state.isConfirmed(slot, build);
  b.attempt = b.state.bootsStarted(slot, build);
  // The digest kept at confirmation is used when it belongs to this very build, which saves
  // hashing the whole file.
  if (const auto& confirmed = b.state.confirmedIn(slot); confirmed && confirmed->build == build) {
    b.digest = confirmed->sha256;
  } else if (auto digest = fileHash(slotPath(slot)); digest.ok()) {
    b.digest = digest.value();
  }
  return b;
}

// The same variables are set on every boot, with an empty value where slot or digest is unknown,
// so a script can test them without first asking whether they exist.
std::vector<std::string> bootEnvironment(const Booted& b) {
  const bool guarded = b.record.has_value();
  return {std::string(checkSearchPath),
          "SLOTFLIP_BOOT_KIND=" + std::string(guarded ? bootKindName(b.record->kind) : "unguarded"),
          "SLOTFLIP_BOOT_SLOT=" + (guarded && b.record->slot ? b.record->slot->letter() : ""),
          "SLOTFLIP_BOOT_BUILD=" + b.digest};
}

void log(LogLevel level, const std::string& line) { logLine(level, line); }

RunnerOutput runnerOutput(const GuardConfig& config) { return {log, config.checkLogLines}; }

// When the guard started the build: process 1's start, on the boot clock.
std::chrono::nanoseconds buildStart() {
  auto ticks = processStartTicks(1);
  // Without process 1's start the present moment stands in, which puts a trial's deadline later.
  if (!ticks.ok()) return sinceBoot();
  // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 a second give
  // 2,500,000,000 ns, where dividing first would give 2 s.
  return std::chrono::nanoseconds(ticks.value() * 1'000'000'000 / clockTicksPerSecond());
}

RunnerClock clockFor(const GuardConfig& config, const Booted& b) {
  RunnerClock clock{buildStart(), std::nullopt, config.confirmDeadline};
  // Only a trial has a deadline. With a build started at 5 s and a confirm deadline of 120 s, the
  // checks must end by 123 s on the boot clock.
  if (b.trial) clock.deadline = clock.buildStarted + config.confirmDeadline - deadlineMargin;
  return clock;
}

// Changes the record under the lock; CHANGE says whether it changed it.
void updateRecord(const std::function<bool(CheckRecord&)>& change) {
  // Held until the function returns, so that reading, changing and writing the record are one step
  // to others who take the lock.
  auto lock = BootDirLock::take();
  if (!lock.ok()) {
    logLine(LogLevel::warning, "cannot record what the checks found: " + lock.error().message);
    // Without the lock the record stays as it is, and the caller goes on: a check's verdict does
    // not depend on its being recorded.
    return;
  }
  auto existing = readCheckRecord();
  if (!existing.ok())
    logLine(LogLevel::warning, existing.error().message + "; it is made anew");
  // An unreadable record is replaced by an empty one, so only what CHANGE adds survives the next
  // write.
  CheckRecord record = existing.ok() ? existing.value().value_or(CheckRecord{}) : CheckRecord{};
  if (!change(record)) return;
  if (Status written = writeCheckRecord(record); !written.ok())
    logLine(LogLevel::warning, "cannot record what the checks found: " + written.error().message);
}

// Reads without the lock, for decisions only. What is to be changed is read again inside
// updateRecord.
CheckRecord currentRecord() {
  auto existing = readCheckRecord();
  return existing.ok() ? existing.value().value_or(CheckRecord{}) : CheckRecord{};
}

// Why a program run as root must not run: others than root may change it.
std::string writableByOthers(const std::string& path) {
  auto st = statPath(path);
  if (!st.ok()) return "";  // the run says why
  // The mask 022 picks the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves
  // 020 and is refused. The owner must be root as well.
  if (st.value().st_uid == 0 && (st.value().st_mode & 022) == 0) return "";
  return path + " may be written by others than root";
}

// Runs every hook of FOLDER; a failure is logged and changes nothing else.
void runHooks(const std::vector<ListedCheck>& hooks, std::string_view folder,
              const std::vector<std::string>& env, const GuardConfig& config) {
  // Hooks are timed from now and have no deadline, so a trial's limit does not cut them short.
  const RunnerClock clock{sinceBoot(), std::nullopt, {}};
  for (const ListedCheck& hook : hooks) {
    const std::string name = "hook " + std::string(folder) + "/" + hook.name;
    // The limits are timeout, retries, interval and start period: a hook has its own timeout and
    // no retries.
    CheckJob job{hook.name, name, hook.path, env, {config.hookTimeout, 0, {}, {}}};
    CheckOutcome outcome;
    if (std::string unsafe = writableByOthers(hook.path); !unsafe.empty())
      outcome.end = {0, Kind::unstarted, 0, hook.name, unsafe};
    else
      outcome = runCheck(job, clock, runnerOutput(config));
    if (outcome.passed)
      logLine(LogLevel::notice, name + " done");
    else
      logLine(LogLevel::error, name + " failed: " + describeEnd(outcome.end) +
                                   "; the verdict stands");
  }
}

// red.d, once for each switch away from a trial that the state records.
void runRedHooks(const GuardConfig& config, const Booted& b) {
  const auto& f = b.state.lastFallback;
  // A switch that is recorded but not yet done has no hooks to run.
  if (!f || !f->done) return;
  // Not where the builds take turns with nothing armed, nor in the rescue:
  // their mark would be a write at every boot.
  const BootKind kind = b.record ? b.record->kind : BootKind::other;
  if (kind != BootKind::fallback && kind != BootKind::confirmed && kind != BootKind::trial) return;
  // Time and both slots together identify one switch, so a later switch between the same slots
  // gets a new mark and its own run.
  const RedHooksDone mark{f->when, f->from, f->to};
  const CheckRecord record = currentRecord();
  if (record.redDone == mark) return;
  const std::vector<ListedCheck> hooks = listHooks(CheckFolders{}, "red.d");
  // Returns without setting the mark, so hooks installed later still run for this switch while the
  // state records it.
  if (hooks.empty()) return;
  std::string why = std::to_string(f->attempts) +
                    (f->attempts == 1 ? " trial boot" : " trial boots") +
                    " ended without confirmation";
  auto fromBuild = observeBuild(slotPath(f->from));
  // The recorded cause is used only if the slot still holds the build those trials were of. After
  // a new build was written there, the plain count of boots is given.
  if (const auto& t = record.trialsIn(f->from); t && fromBuild.ok() && t->build == fromBuild.value())
    if (std::string recorded = whyTrialsEnded(*t, f->attempts); !recorded.empty()) why = recorded;
  const auto& confirmedTo = b.state.confirmedIn(f->to);
  // It is called a fallback when the build now confirmed in the target slot is the one the switch
  // went to, otherwise just a switch.
  const bool fallback = confirmedTo && confirmedTo->sha256 == f->toSha256;
  std::vector<std::string> env = bootEnvironment(b);
  env.push_back(std::string("SLOTFLIP_SWITCH=") + (fallback ? "fallback" : "switch"));
  env.push_back("SLOTFLIP_SWITCH_FROM_SLOT=" + f->from.letter());
  env.push_back("SLOTFLIP_SWITCH_FROM_BUILD=" + f->fromSha256);
  env.push_back("SLOTFLIP_SWITCH_TO_SLOT=" + f->to.letter());
  env.push_back("SLOTFLIP_SWITCH_TO_BUILD=" + f->toSha256);
  env.push_back("SLOTFLIP_SWITCH_REASON=" + why);
  env.push_back("SLOTFLIP_SWITCH_TIME=" + std::to_string(f->when));
  runHooks(hooks, "red.d", env, config);
  // Marked only once they have finished: a power cut runs them again.
  updateRecord([&](CheckRecord& r) {
    r.redDone = mark;
    return true;
  });
}

// A check's limits: the settings' defaults, or its own file's.
CheckLimits limitsOf(const ListedCheck& check, const GuardConfig& config, bool complain = true) {
  // Starts from the general settings, and the check's own file is read on top of them. Complaints
  // can be turned off so that working out the worst case does not log them.
  GuardConfig own = config;
  if (!check.settingsPath.empty()) {
    const ConfigReading reading = readCheckSettings(check.settingsPath, config);
    if (complain)
      for (const std::string& complaint : reading.complaints) logLine(LogLevel::error, complaint);
    own = reading.config;
  }
  return {own.checkTimeout, own.checkRetries, own.checkInterval, own.checkStartPeriod};
}

struct Ran {
  ListedCheck check;
  CheckOutcome outcome;
};

std::string kindWord(const ListedCheck& check) { return check.required ? "required" : "wanted"; }

void logResult(const Ran& ran) {
  const std::string name = "check " + ran.check.name;
  if (ran.outcome.passed) {
    // The run is named only when it was not the first, as in "passed at run 3".
    logLine(LogLevel::notice, name + " passed" +
                                  (ran.outcome.runs > 1
                                       ? " at run " + std::to_string(ran.outcome.runs)
                                       : std::string()));
  } else if (ran.check.required) {
    logLine(LogLevel::error, describeCause(ran.outcome.end));
  } else {
    logLine(LogLevel::warning, "wanted check " + ran.check.name + " failed: " +
                                   describeEnd(ran.outcome.end) +
                                   "; reported, the confirmation goes ahead");
  }
}

// This boot's results, for `status`; gone at the next boot.
void keepResults(const std::vector<Ran>& ran) {
  // One line for each check: verdict, kind and name, followed by the cause if it failed.
  std::string text;
  for (const Ran& r : ran)
    text += std::string(r.outcome.passed ? "passed " : "failed ") + kindWord(r.check) + " " +
            r.check.name + (r.outcome.passed ? "" : " " + describeEnd(r.outcome.end)) + "\n";
  // The text is written beside its final place and then renamed over it, so a reader finds either
  // the old results or the new ones, never half a file.
  const std::string dir(checkResultsDir), path(checkResultsPath), staging = path + ".tmp";
  Status kept = makeDirectory(dir, 0755);
  if (kept.ok()) kept = writeWholeFile(staging, text, 0644);
  if (kept.ok()) kept = renamePath(staging, path);
  if (!kept.ok())
    logLine(LogLevel::warning, "cannot keep the results for status: " + kept.error().message);
}

// Ends the trial of the build this boot started: the failure recorded
// first, then the deadline's clean restart.
Status endTrial(const GuardConfig& config, const Booted& b, TrialEnd end) {
  // Callers must have seen b.trial true, which guarantees the record, its slot and its build.
  const Slot slot = *b.record->slot;
  // The ends are built with attempt 0; the number of this trial boot is filled in here, before
  // both the record and the log use it.
  end.attempt = b.attempt;
  updateRecord([&](CheckRecord& r) {
    r.recordEnd(slot, *b.record->build, end, true);
    return true;
  });
  logLine(LogLevel::error, "slot " + slot.letter() + ": " + describeCause(end) +
                               "; ending the trial, restarting the machine");
  restartMachine(config);
  // Reached only when the restart call comes back, so it is reported as an error.
  return errorf(describeCause(end) + "; the machine could not be restarted");
}

TrialEnd unitEnd(const FailedUnit& unit) {
  // A name the record cannot hold becomes "-", while the unit's result is kept as the detail.
  return {0, Kind::unit, 0, isRecordableName(unit.name) ? unit.name : "-", unit.result};
}

// The required units of boot-complete.target that failed, as checks.
std::vector<Ran> unitChecks() {
  // Holds failures only, so an empty list means that none was found, that systemd is not running,
  // or that it could not be asked. The last is logged but counts against no build.
  std::vector<Ran> ran;
  if (!systemdRuns()) return ran;
  auto failed = failedRequiredUnits();
  if (!failed.ok()) {
    logLine(LogLevel::error, failed.error().message);
    return ran;
  }
  for (const FailedUnit& unit : failed.value()) {
    CheckOutcome outcome;
    outcome.end = unitEnd(unit);
    // Marked as required, so a failed unit weighs as much as a failed required check, though it
    // has no program to run.
    ran.push_back({ListedCheck{unit.name, "", "", true}, outcome});
  }
  return ran;
}

// Records a confirmed build's failing required checks when they are not
// what the record says.
void noteFailingSet(const Booted& b, const std::vector<Ran>& ran) {
  if (!b.record || !b.record->slot || !b.record->build) return;
  const Slot slot = *b.record->slot;
  // A build not yet confirmed is left out here; its failures go into the record through endTrial.
  if (!b.state.isConfirmed(slot, *b.record->build)) return;
  std::vector<std::string> failing;
  for (const Ran& r : ran)
    if (r.check.required && !r.outcome.passed && isRecordableName(r.check.name))
      failing.push_back(r.check.name);
  // Stays empty when nothing fails, so a recovered build clears its entry: with "net" recorded and
  // no failure now, the entry is removed.
  std::optional<FailingChecks> now;
  if (!failing.empty()) now = FailingChecks{*b.record->build, failing};
  // Compared before the lock is taken, so a boot whose failures are unchanged neither locks nor
  // writes.
  const std::optional<FailingChecks> recorded = currentRecord().failing[slot.index()];
  if (recorded == now) return;
  updateRecord([&](CheckRecord& r) {
    // Asked again under the lock, because the record may have changed since the first look.
    if (r.failing[slot.index()] == now) return false;
    r.failing[slot.index()] = now;
    return true;
  });
}

void runGreenHooks(const GuardConfig& config, const Booted& b,
                   const std::vector<ListedCheck>& hooks) {
  const Slot slot = *b.record->slot;
  runHooks(hooks, "green.d", bootEnvironment(b), config);
  // The mark is cleared only after the hooks have returned, so an interrupted run is repeated at a
  // later check.
  updateRecord([&](CheckRecord& r) {
    if (!r.greenPending[slot.index()]) return false;
    r.greenPending[slot.index()].reset();
    return true;
  });
}

}  // namespace

// Runs this boot's health checks and acts on the result. Red hooks come first, then failed units,
// then the listed checks one by one. On a trial, the first required failure goes to endTrial and
// nothing after it runs. On other boots the checks all run, and a failure is noted and returned as
// an error. If no required check failed, the green mark is set, the build is confirmed through
// cmdConfirm, and the green hooks follow.
Status cmdCheck() {
  const ConfigReading reading = loadConfig();
  for (const std::string& complaint : reading.complaints) logLine(LogLevel::error, complaint);
  const GuardConfig& config = reading.config;
  const Booted booted = lookAtBoot();
  runRedHooks(config, booted);

  std::vector<Ran> ran = unitChecks();
  for (const Ran& r : ran) logResult(r);
  // The list holds failures only, so a single entry is enough to end the trial before any check
  // program starts. The first unit is named as the cause.
  if (booted.trial && !ran.empty()) {
    keepResults(ran);
    return endTrial(config, booted, ran.front().outcome.end);
  }

  const RunnerOutput out = runnerOutput(config);
  // Comes before the first runCheck.
  prepareRunner(out);
  // One clock serves all checks, so they share a single deadline and a slow check leaves less time
  // for those after it.
  const RunnerClock clock = clockFor(config, booted);
  const std::vector<std::string> env = bootEnvironment(booted);
  for (const ListedCheck& check : listChecks(CheckFolders{})) {
    CheckJob job{check.name, "check " + check.name, check.path, env, limitsOf(check, config)};
    Ran r{check, {}};
    if (std::string unsafe = writableByOthers(check.path); !unsafe.empty())
      r.outcome.end = {0, Kind::unstarted, 0, check.name, unsafe};
    else
      r.outcome = runCheck(job, clock, out);
    logResult(r);
    ran.push_back(r);
    // A wanted check never ends a trial, and on other boots the loop goes on so that the results
    // cover every check.
    if (booted.trial && check.required && !r.outcome.passed) {
      keepResults(ran);
      return endTrial(config, booted, r.outcome.end);
    }
  }
  keepResults(ran);
  noteFailingSet(booted, ran);

  std::string failed;
  for (const Ran& r : ran)
    if (r.check.required && !r.outcome.passed)
      failed += (failed.empty() ? "" : ", ") + r.check.name;
  // Only boots that are not trials get here with a failure, as a trial has already returned
  // through endTrial.
  if (!failed.empty())
    return errorf("required checks failed (" + failed + "); nothing confirmed, nothing falls back");

  // green.d follows a trial's confirmation; its mark goes first, so that
  // a power cut before the hooks have finished runs them at the next check.
  const std::vector<ListedCheck> green = listHooks(CheckFolders{}, "green.d");
  const bool tracked = booted.record && booted.record->slot && booted.record->build;
  // True when an earlier check marked this same build and its hooks did not finish. By then the
  // build may be confirmed and the boot no longer a trial, so the mark is what lets the hooks run.
  // A mark for another build does not count.
  const bool pendingBefore =
      tracked && currentRecord().greenPending[booted.record->slot->index()] == booted.record->build;
  if (booted.trial && !green.empty() && !pendingBefore)
    updateRecord([&](CheckRecord& r) {
      r.greenPending[booted.record->slot->index()] = *booted.record->build;
      return true;
    });
  // If the confirmation fails, the mark stays and no green hook runs.
  if (Status confirmed = cmdConfirm("check"); !confirmed.ok()) return confirmed;
  if (!tracked || green.empty()) return success();
  // Read again because the state in booted dates from before the confirmation.
  auto state = readState();
  const bool nowConfirmed = state.ok() && state.value() &&
                            state.value()->isConfirmed(*booted.record->slot, *booted.record->build);
  // Confirmed alone is not enough: an ordinary boot of a confirmed build, with no mark left, runs
  // no green hooks.
  if (nowConfirmed && (booted.trial || pendingBefore)) runGreenHooks(config, booted, green);
  return success();
}

ChecksWorstCase checksWorstCase(const GuardConfig& config) {
  ChecksWorstCase worst;
  for (const ListedCheck& check : listChecks(CheckFolders{})) {
    ++worst.checks;
    // Each check's latest end is passed on as the start for the next, so the total builds up in
    // the order in which cmdCheck runs them. Failed units are not counted, as they run nothing
    // here.
    worst.end = worstCase(limitsOf(check, config, false), worst.end);
  }
  return worst;
}
