// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/candidate.h"

#include "guard/layout.h"

namespace {

// How the trial before this boot ended, for the history and the record.
std::string endedText(const CandidateScene& scene) {
  return "without promotion " +
         (scene.lastBootEnded.empty() ? std::string("(a panic, a hang, a reset, a power cut, no "
                                                    "confirmation in time, or a decision other "
                                                    "than the trusted guard's)")
                                      : "(" + scene.lastBootEnded + ")");
}

}  // namespace

// The file must still be the very build that the record names: one replaced or touched since has
// another BuildId, and is then not pending, whatever the record says.
bool candidatePending(const CandidateScene& scene) {
  return scene.record && scene.record->fate == CandidateFate::pending && scene.file &&
         *scene.file == scene.record->build;
}

// A boot that has nothing to write, switch or arm and starts the confirmed build through the init
// link. The kind is checked on the plan and on its first program, as that program is what would
// start.
bool isPlainConfirmedBoot(const BootPlan& plan) {
  return plan.kind == BootKind::confirmed && !plan.before && !plan.after && !plan.switchTo &&
         !plan.arm && !plan.programs.empty() && plan.programs.front().path == initLinkPath &&
         plan.programs.front().record.kind == BootKind::confirmed;
}

std::string trialBootsText(int64_t n) {
  return std::to_string(n) + (n == 1 ? " trial boot" : " trial boots");
}

std::string candidateTag(const CandidateRecord& record) {
  // Sixteen characters of the digest are enough to tell builds apart in a log line; the history
  // events carry it whole.
  return "(sha256:" + record.sha256.substr(0, 16) + ", " + record.version + ")";
}

HistoryEvent candidateTrialEnded(const CandidateRecord& record, int64_t attempt,
                                 const std::string& ended) {
  return {"ended",
          {{"happened", "trial"},
           {"build", record.sha256},
           {"attempt", std::to_string(attempt)},
           {"ended", ended}}};
}

// Works on its own copy and changes only the fate, the time and the reason, so the build, digest
// and attempts stay on record.
CandidateRecord droppedRecord(CandidateRecord record, int64_t now, const std::string& why) {
  record.fate = CandidateFate::dropped;
  record.when = now;
  record.reason = why;
  return record;
}

std::vector<HistoryEvent> droppedEvents(const CandidateRecord& record, int64_t attempt,
                                        const std::string& ended, const std::string& why) {
  std::vector<HistoryEvent> events;
  // With no attempt made there is no trial to end, and only the drop itself is told.
  if (attempt > 0) events.push_back(candidateTrialEnded(record, attempt, ended));
  events.push_back({"candidate",
                    {{"happened", "dropped"}, {"build", record.sha256}, {"reason", why}}});
  return events;
}

// Only plans: the record to write, the notes and the history are handed back in the result. The
// order of the checks matters, as each one returns at once: a candidate not pending, attempts used
// up, a boot that is not plainly confirmed, a candidate that cannot run, and only then a trial.
CandidatePlan planCandidate(const BootPlan& plan, const CandidateScene& scene, int attempts) {
  CandidatePlan out;
  if (!candidatePending(scene)) return out;
  const CandidateRecord& record = *scene.record;
  const std::string tag = candidateTag(record);
  const std::string ended = endedText(scene);
  auto drop = [&](const std::string& why) {
    out.turn = CandidateTurn::dropped;
    out.write = droppedRecord(record, scene.now, why);
    out.notes.push_back("dropping the candidate guard " + tag + ": " + why +
                        "; the trusted guard stays");
    out.history = droppedEvents(record, record.attempts, ended, why);
    return out;
  };
  // With 3 attempts allowed, a record of 3 is dropped and a record of 2 goes on to trial boot 3 of
  // 3. This stands before the check of the boot, so a spent candidate is dropped at any kind of
  // boot.
  if (record.attempts >= attempts)
    return drop("its " + trialBootsText(record.attempts) + " ended without promotion");
  if (!isPlainConfirmedBoot(plan)) {
    // Waiting sets no record to write, so the attempts stay as they are and the candidate is
    // looked at again at the next boot.
    out.turn = CandidateTurn::waits;
    out.notes.push_back("the candidate guard " + tag + " waits for a confirmed boot");
    return out;
  }
  // Asked only at a plainly confirmed boot: at any other, a candidate that cannot run waits like
  // the rest.
  if (!scene.cannotRun.empty()) return drop("it cannot run here: " + scene.cannotRun);
  out.turn = CandidateTurn::tried;
  out.attempt = record.attempts + 1;
  CandidateRecord next = record;
  // The record to write already counts the trial about to start. If that trial hangs or panics,
  // the next boot still finds it counted, and the attempts run out.
  next.attempts = out.attempt;
  out.write = next;
  out.notes.push_back("trying the candidate guard " + tag + ": trial boot " +
                      std::to_string(out.attempt) + " of " +
                      std::to_string(attempts) + ", as process 1 in its place");
  // A candidate still pending with attempts on record was not promoted by the last of them, so
  // that trial is closed here before the new one is told. A first trial has none to close.
  if (record.attempts > 0) out.history.push_back(candidateTrialEnded(record, record.attempts, ended));
  out.history.push_back({"candidate",
                         {{"happened", "trial"},
                          {"build", record.sha256},
                          {"version", record.version},
                          {"attempt", std::to_string(out.attempt)},
                          {"attempts", std::to_string(attempts)},
                          {"ended", ""}}});
  return out;
}
