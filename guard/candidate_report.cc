// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/candidate_report.h"

#include <cstdio>

#include "base/sys.h"
#include "guard/boot_record.h"
#include "guard/layout.h"
#include "guard/version_mark.h"

namespace {

// Puts the state of a waiting or finished candidate into words for people and into name and value
// pairs for scripts. gatherCandidate comes first: it observes the candidate, plans its next boot
// and reads what process 1 was told of this one. The other public functions work from those
// CandidateFacts alone, so both forms describe the same moment. candidateStatus ends in the
// sentence of candidateAtNextBoot, and shares with addCandidateValues the rule that a pending
// record counts only while candidatePending holds.
std::string dateText(int64_t when) {
  auto t = localTime(static_cast<time_t>(when));
  // A time that cannot be converted is shown as its bare number, so the line still tells
  // something.
  if (!t) return std::to_string(when);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1,
           t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  return buf;
}

std::string who(const CandidateRecord& r) {
  // Sixteen digits keep the line short; a shorter digest is taken whole.
  return "sha256:" + r.sha256.substr(0, 16) + "... (" + r.version + ")";
}

// Why the record names no candidate although it is pending.
std::string whyNone(const CandidateScene& s) {
  if (!s.file) return s.fileProblem;
  return std::string(candidatePath) + " is another file than the one staged";
}

std::string nextName(CandidateTurn turn) {
  switch (turn) {
    case CandidateTurn::none: return "";
    case CandidateTurn::waits: return "wait";
    case CandidateTurn::tried: return "try";
    case CandidateTurn::dropped: return "drop";
  }
  return "";
}

}  // namespace

CandidateFacts gatherCandidate(const BootScene& scene, const BootPlan& plan, int attempts) {
  CandidateFacts f;
  f.scene = observeCandidate(scene);
  f.next = planCandidate(plan, f.scene, attempts);
  f.attempts = attempts;
  auto told = processOneVariable(candidateBootVariable);
  // Booted stays empty when the variable cannot be read or is not set, and the reports then say
  // nothing of this boot.
  if (told.ok() && told.value()) f.booted = parseCandidateBoot(*told.value());
  return f;
}

std::string candidateStatus(const CandidateFacts& f) {
  const CandidateScene& s = f.scene;
  // A record that could not be read also reads as none, with the problem in brackets.
  if (!s.record) return s.recordProblem.empty() ? "none" : "none (" + s.recordProblem + ")";
  const CandidateRecord& r = *s.record;
  switch (r.fate) {
    case CandidateFate::promoted:
      return "none (the last, " + who(r) + ", was promoted " + dateText(r.when) + ")";
    case CandidateFate::dropped:
      return "none (the last, " + who(r) + ", was dropped " + dateText(r.when) + ": " + r.reason +
             ")";
    case CandidateFate::pending: break;
  }
  if (!candidatePending(s)) return "none (the record names " + who(r) + ", but " + whyNone(s) + ")";
  std::string line = who(r) + ", staged " + dateText(r.staged) + ", " +
                     std::to_string(r.attempts) + " of " + std::to_string(f.attempts) +
                     " trial boots used";
  // Build and attempt must both match: if the record counts 2 attempts and process 1 was told
  // attempt 1, the line makes no claim about this boot.
  if (f.booted && f.booted->candidate == r.build && f.booted->attempt == r.attempts)
    line += "; it started this boot" +
            std::string(f.booted->asPlanned ? ", as planned: confirm promotes it"
                                            : ", not as planned: this boot cannot promote it");
  return line + "; " + candidateAtNextBoot(f);
}

std::string candidateAtNextBoot(const CandidateFacts& f) {
  switch (f.next.turn) {
    case CandidateTurn::none: return "none";
    case CandidateTurn::waits: return "the next boot leaves it waiting: it is not a confirmed boot";
    case CandidateTurn::tried:
      return "the next boot tries it: trial boot " + std::to_string(f.next.attempt) + " of " +
             std::to_string(f.attempts) + ", armed, as process 1 in place of the trusted guard";
    case CandidateTurn::dropped:
      // A dropped turn must come with a write, because its reason is read from there.
      return "the next boot drops it: " + f.next.write->reason;
  }
  return "";
}

void addCandidateValues(ScriptValues& v, const CandidateFacts& f) {
  const auto& r = f.scene.record;
  // A decided fate names the candidate even when its file is gone; a pending one needs the staged
  // file to be there still.
  const bool named = r && (r->fate != CandidateFate::pending || candidatePending(f.scene));
  v.emplace_back("guard_version", std::string(guardVersion()));
  v.emplace_back("candidate", named ? std::string(candidateFateName(r->fate)) : "none");
  v.emplace_back("candidate_sha256", named ? r->sha256 : "");
  v.emplace_back("candidate_version", named ? r->version : "");
  v.emplace_back("candidate_attempts", named ? std::to_string(r->attempts) : "");
  // Only a pending candidate has boots left. The floor matters when the setting was lowered: with
  // 2 allowed and 3 used this gives 0, not -1.
  v.emplace_back("candidate_attempts_left",
                 named && r->fate == CandidateFate::pending
                     ? std::to_string(std::max<int64_t>(0, f.attempts - r->attempts))
                     : "");
  v.emplace_back("candidate_next", nextName(f.next.turn));
  v.emplace_back("candidate_reason", named && r->fate == CandidateFate::dropped ? r->reason : "");
  v.emplace_back("candidate_booted",
                 f.booted ? (f.booted->asPlanned ? "planned" : "otherwise") : "");
  v.emplace_back("candidate_problem",
                 !f.scene.recordProblem.empty() ? f.scene.recordProblem
                 : r && r->fate == CandidateFate::pending && !named ? whyNone(f.scene)
                                                                   : "");
}
