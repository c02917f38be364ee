// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/candidate_boot.h"

#include <chrono>

#include "base/sys.h"
#include "base/text.h"
#include "guard/boot_record.h"
#include "guard/history.h"
#include "guard/kernel_log.h"
#include "guard/layout.h"
#include "guard/machine_check.h"
#include "guard/version_mark.h"
#include "guard/writable_boot_dir.h"

namespace {

// Carries the candidate's turn at boot on both sides of process 1. On the trusted side, the
// observed scene goes through planCandidate, and a handover comes out only once the attempt is
// written; arming uses that handover, and startCandidate needs both it and what was armed. The
// plan crosses the exec as one environment variable, which the candidate's side parses and
// compares with its own decision. It reports the result to the program it starts in a second
// variable. The format and parse pairs at the end fix the text of both.
std::string secondsText(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// ENV's value of NAME; none when it has none.
std::optional<std::string> valueIn(const std::vector<std::string>& env, std::string_view name) {
  // The "=" is part of the prefix so that a variable whose name merely begins with NAME does not
  // match. An empty value comes back as an empty string, which is not none.
  const std::string prefix = std::string(name) + "=";
  for (const std::string& var : env)
    if (var.starts_with(prefix)) return var.substr(prefix.size());
  return std::nullopt;
}

// ENV is taken by value, so the caller's list stays whole. Every entry of NAME goes, duplicates
// too, so a value pushed afterwards is the only one.
std::vector<std::string> without(std::vector<std::string> env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& var) { return var.starts_with(prefix); });
  return env;
}

// Whether RECORD's trial is still the one under way: no promotion, no drop,
// no other candidate staged since.
bool stillOnTrial(const CandidateRecord& record) {
  // A record that cannot be read counts as still on trial, so a read error alone does not meet the
  // condition armCandidateTrial waits for. A record that is gone does end the trial.
  auto now = readCandidateRecord();
  if (!now.ok()) return true;
  const auto& r = now.value();
  // The attempt count is compared as well as the build: the same file with 2 attempts on disk and
  // 1 in RECORD is in another trial.
  return r && r->fate == CandidateFate::pending && r->build == record.build &&
         r->attempts == record.attempts;
}

void logAll(LogLevel level, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logLine(level, line);
}

void report(const std::string& line) { logLine(LogLevel::warning, line); }

// The paths a handed plan may put first in the list. The path comes out of an environment variable
// and would be started as process 1, so a plan naming any other is not followed, and only the
// guard's own programs are tried.
bool isKnownProgram(const std::string& path) {
  return path == initLinkPath || path == slotPath(Slot::a) || path == slotPath(Slot::b) ||
         path == stockInitPath;
}

std::string describeProgram(const Program& program) {
  std::string text = program.path + " (" + std::string(bootKindName(program.record.kind));
  if (program.record.slot) text += " " + program.record.slot->letter();
  return text + ")";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
  return out;
}

}  // namespace

// Looks in steps: the record, then the file, then whether the file can run. An early return leaves
// the later fields empty, and a problem is kept as text for planCandidate instead of failing the
// boot.
CandidateScene observeCandidate(const BootScene& boot) {
  CandidateScene scene;
  scene.now = boot.now;
  scene.lastBootEnded = boot.lastBootEnded;
  auto record = readCandidateRecord();
  if (!record.ok()) {
    scene.recordProblem = record.error().message;
    return scene;
  }
  scene.record = record.value();
  // A confirmed boot without a candidate waiting looks no further.
  if (!scene.record || scene.record->fate != CandidateFate::pending) return scene;
  auto file = observeBuild(std::string(candidatePath));
  if (!file.ok()) {
    scene.fileProblem = file.error().message;
    return scene;
  }
  scene.file = file.value();
  // scene.file has to be set before this call, which compares it with the build in the record. The
  // ELF check is then made only for the file the record names.
  if (candidatePending(scene)) {
    if (Status runs = checkRunsHere(std::string(candidatePath)); !runs.ok())
      scene.cannotRun = runs.error().message;
  }
  return scene;
}

std::optional<CandidateHandover> takeCandidateTurn(const GuardConfig& config,
                                                   const BootScene& scene, const BootPlan& plan) {
  const CandidatePlan turn = planCandidate(plan, observeCandidate(scene), config.candidateAttempts);
  // Logged before anything is written, so the kernel log has the decision even when the boot
  // directory cannot be written.
  logAll(turn.turn == CandidateTurn::dropped ? LogLevel::error : LogLevel::notice, turn.notes);
  // With no record to write the turn ends here: no history is told and nothing is handed over.
  if (!turn.write) return std::nullopt;
  WritableBootDir dir;
  // The attempt has to be counted on disk before the candidate gets process 1. One that hangs
  // uncounted would be tried again at each such boot and would not use up its attempts, so a
  // failed write gives up the trial.
  if (Status written = dir.run([&] { return writeCandidateRecord(*turn.write, report); });
      !written.ok()) {
    logLine(LogLevel::error, "cannot write the candidate record (" + written.error().message +
                                 (turn.turn == CandidateTurn::tried
                                      ? "); the candidate guard is not tried at this boot"
                                      : ")"));
    return std::nullopt;
  }
  // Only a boot whose own plan wrote nothing starts a boot of its own in
  // the history; the plan's writes have recorded one otherwise.
  const bool atBoot = !plan.before && !plan.after && !plan.switchTo;
  // A failure here is only a warning and the trial goes on: the attempts are counted in the
  // record, which is already written.
  if (Status recorded = dir.run([&] { return recordHistory(turn.history, atBoot, report); });
      !recorded.ok())
    logLine(LogLevel::warning, "cannot record the history: " + recorded.error().message);
  // A dropped candidate ends here, with its record written and its history told.
  if (turn.turn != CandidateTurn::tried) return std::nullopt;
  // front() needs a list that is not empty; a candidate is tried only at a boot that has the live
  // link to start.
  return CandidateHandover{*turn.write, turn.attempt, plan.programs.front()};
}

Armed armCandidateTrial(const GuardConfig& config, const CandidateHandover& handover) {
  const std::string tag = candidateTag(handover.record);
  const std::string within = secondsText(config.confirmDeadline);
  // The record is captured by copy, so the condition does not depend on HANDOVER staying alive. It
  // turns true on a promotion, but also on a drop or when another candidate is staged.
  return armTrialAwaiting(
      config, {[record = handover.record] { return !stillOnTrial(record); },
               {},
               {},
               "a boot that does not promote the candidate guard " + tag + " within " + within +
                   " restarts the machine",
               "the candidate guard " + tag + ": not promoted within " + within +
                   " of its start; restarting the machine"});
}

void startCandidate(const CandidateHandover& handover, const Armed& armed,
                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string path(candidatePath);
  // An empty ARGS becomes one empty string, so that there is an element 0 to overwrite with the
  // path.
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{""} : args;
  argv[0] = path;
  // Values already in ENV are taken out first: valueIn returns the first match, so an older plan
  // standing ahead of the new one would win.
  std::vector<std::string> handed = without(without(env, candidatePlanVariable), candidateBootVariable);
  handed.push_back(std::string(candidatePlanVariable) + "=" +
                   formatHandedPlan({handover.attempt, handover.record.build, handover.planned}));
  // Comes back only when the exec failed, so everything below is the way back to an ordinary boot.
  const Error failed = replaceProcess(path, argv, handed);

  const std::string why = "it could not be started: " + failed.message;
  logLine(LogLevel::error, "dropping the candidate guard " + candidateTag(handover.record) + ": " +
                               why + "; the trusted guard stays");
  // Done before the disk writes, because a failed write returns early and the trial's restart must
  // not stay armed for a boot that goes on with the trusted guard.
  disarm(armed);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  WritableBootDir dir;
  // The drop is built from the handed record, so the attempt just counted stays in it. If this
  // write fails, the history is not told of a drop the record does not show.
  if (Status written = dir.run([&] {
        return writeCandidateRecord(droppedRecord(handover.record, now, why), report);
      });
      !written.ok()) {
    logLine(LogLevel::error, "cannot write the candidate record (" + written.error().message + ")");
    return;
  }
  const auto events = droppedEvents(handover.record, handover.attempt, "not started: " + failed.message, why);
  // False because takeCandidateTurn has already made this boot's entry, or warned that it could
  // not.
  if (Status recorded = dir.run([&] { return recordHistory(events, false, report); }); !recorded.ok())
    logLine(LogLevel::warning, "cannot record the history: " + recorded.error().message);
}

void bootAsCandidateIfHanded(const BootPlan& plan,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  const std::optional<std::string> value = valueIn(env, candidatePlanVariable);
  if (!value) return;
  // Handed a plan, this guard is on trial whatever follows: it writes
  // nothing and arms nothing, since the trusted guard has.
  const std::optional<HandedPlan> handed = parseHandedPlan(*value);
  const auto record = readCandidateRecord();
  const auto file = observeBuild(std::string(candidatePath));
  // The handed build must equal both the one in the record and the file now at the candidate's
  // path, and the attempt numbers must match. HANDED is tested first since the later terms
  // dereference it.
  const bool onTrial = handed && record.ok() && record.value() &&
                       record.value()->fate == CandidateFate::pending &&
                       record.value()->attempts == handed->attempt &&
                       record.value()->build == handed->candidate && file.ok() &&
                       file.value() == handed->candidate;
  // isPlainConfirmedBoot stands before front(), which must not be called on an empty list.
  const bool sameDecision =
      handed && isPlainConfirmedBoot(plan) && plan.programs.front() == handed->program;
  const bool asPlanned = onTrial && sameDecision;
  const std::string cannot = "; this boot cannot promote it";
  // No mismatch stops the boot: the branches choose only the log line. The unreadable plan comes
  // first because the others use handed.
  if (!handed) {
    logLine(LogLevel::error, "on trial as a candidate guard, with a plan it cannot read (" +
                                 quote(*value) + "); starting its own, writing and arming nothing" +
                                 cannot);
  } else if (!onTrial) {
    logLine(LogLevel::error, "on trial as a candidate guard, but the candidate record does not "
                             "show trial boot " + std::to_string(handed->attempt) + " of it" +
                                 cannot);
  } else if (!sameDecision) {
    logLine(LogLevel::error, "the candidate guard decides otherwise than the trusted guard (" +
                                 joined(loggedLines(plan)) + "); starting what the trusted guard "
                                 "planned, " + describeProgram(handed->program) + cannot);
  } else {
    logLine(LogLevel::notice, "the candidate guard (" + std::string(guardVersion()) +
                                  "), on trial boot " +
                                  std::to_string(handed->attempt) + ": " +
                                  joined(loggedLines(plan)) + ", as the trusted guard planned");
  }

  std::vector<Program> programs;
  if (handed && isKnownProgram(handed->program.path)) programs.push_back(handed->program);
  // The handed program leads and the guard's own follow without repeating it. With own programs X
  // and Y, a handed Y gives Y, X; a handed X gives X, Y.
  for (const Program& own : plan.programs)
    if (programs.empty() || own.path != programs.front().path) programs.push_back(own);
  // After an unreadable plan the init is still told of a trial, with attempt 0 and a default
  // build.
  const CandidateBoot told{false, handed ? handed->attempt : 0,
                           handed ? handed->candidate : BuildId{}};
  // The plan is not passed on, so a guard started later from this environment does not take itself
  // for one on trial.
  const std::vector<std::string> base = without(env, candidatePlanVariable);
  for (size_t i = 0; i < programs.size(); ++i) {
    CandidateBoot boot = told;
    // Only the first program can count as planned. When asPlanned holds, the guard's own first
    // program equals the handed one, so index 0 is the planned program; a fallback after a failed
    // start is told "otherwise".
    boot.asPlanned = asPlanned && i == 0;
    std::vector<std::string> vars = environmentWith(without(base, candidateBootVariable),
                                                    programs[i].record);
    vars.push_back(std::string(candidateBootVariable) + "=" + formatCandidateBoot(boot));
    // The program's own arguments win, then those process 1 was given, then one empty string, so
    // that element 0 exists for the path.
    std::vector<std::string> argv = !programs[i].argv.empty() ? programs[i].argv
                                    : args.empty()            ? std::vector<std::string>{""}
                                                              : args;
    argv[0] = programs[i].path;
    const Error failed = replaceProcess(programs[i].path, argv, vars);
    logLine(LogLevel::error, "cannot start " + programs[i].path + ": " + failed.message);
  }
  logLine(LogLevel::error, "no init could be started; waiting here, as process 1 must not exit");
  for (;;) sleepFor(std::chrono::hours(24));
}

// The path is written as it stands and the parser splits at spaces, so a path holding a space
// would not read back.
std::string formatHandedPlan(const HandedPlan& plan) {
  return std::to_string(plan.attempt) + " " + formatBuildId(plan.candidate) + " " +
         plan.program.path + " " + formatBootRecord(plan.program.record);
}

std::optional<HandedPlan> parseHandedPlan(std::string_view text) {
  // The record is the rest after six fields.
  size_t at = 0;
  for (int field = 0; field < 6; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  // Here at stands just after the sixth space, so at - 1 leaves that space out and the words
  // before it are the attempt, four for the build and the path.
  const std::vector<std::string_view> w = splitAtSpaces(text.substr(0, at - 1));
  const auto attempt = parseCount(w[0]);
  const auto candidate = parseBuildId(w[1], w[2], w[3], w[4]);
  const auto record = parseBootRecord(text.substr(at));
  // A relative path is refused along with any part that does not parse; there is no partly filled
  // plan.
  if (!attempt || !candidate || !record || !w[5].starts_with('/')) return std::nullopt;
  return HandedPlan{*attempt, *candidate, {std::string(w[5]), *record, {}}};
}

std::string formatCandidateBoot(const CandidateBoot& boot) {
  return std::string(boot.asPlanned ? "planned " : "otherwise ") + std::to_string(boot.attempt) +
         " " + formatBuildId(boot.candidate);
}

std::optional<CandidateBoot> parseCandidateBoot(std::string_view text) {
  const std::vector<std::string_view> w = splitAtSpaces(text);
  // One word for the outcome, one for the attempt and four for the build make 6. The count is
  // tested first, so w[0] is not read from an empty list.
  if (w.size() != 6 || (w[0] != "planned" && w[0] != "otherwise")) return std::nullopt;
  const auto attempt = parseCount(w[1]);
  const auto candidate = parseBuildId(w[2], w[3], w[4], w[5]);
  if (!attempt || !candidate) return std::nullopt;
  return CandidateBoot{w[0] == "planned", *attempt, *candidate};
}
