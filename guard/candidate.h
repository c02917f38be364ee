// SPDX-License-Identifier: GPL-2.0-or-later
// What a boot does with a candidate guard, as a plain function of what the
// trusted guard sees: a candidate is tried only at a boot the trusted guard
// plans as a confirmed one with nothing to write, so that an init trial
// and a candidate's are never under way at once; each trial is recorded
// before process 1 is handed over; and a candidate that has used its
// attempts without being promoted, or that cannot run here, is dropped,
// the trusted guard staying at the kernel's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard/build_id.h"
#include "guard/candidate_record.h"
#include "guard/decide.h"
#include "guard/history.h"

struct CandidateScene {
  // The record; none when there is none or it cannot be read, with the
  // reason in recordProblem.
  std::optional<CandidateRecord> record;
  std::string recordProblem;
  // The candidate file when it is an executable file, with the reason
  // when it is not.
  std::optional<BuildId> file;
  std::string fileProblem;
  // Why the file's ELF header says it cannot run here; empty when it can.
  std::string cannotRun;
  // How the boot before this one ended, when this boot can tell.
  std::string lastBootEnded;
  int64_t now = 0;
};

// A pending record whose file is there under the identity it records: the
// only record that names a candidate. One whose file is gone, or is
// another, names none (a promotion cut short by a power cut leaves one).
bool candidatePending(const CandidateScene& scene);

enum class CandidateTurn {
  none,     // no candidate
  waits,    // one waits: this boot is not a confirmed one with nothing to write
  tried,    // this boot hands process 1 to it, armed
  dropped,  // its attempts are used up, or it cannot run here
};

struct CandidatePlan {
  CandidateTurn turn = CandidateTurn::none;
  // The record as this boot leaves it, written before the candidate starts.
  std::optional<CandidateRecord> write;
  int64_t attempt = 0;  // the trial boot this boot is, when tried
  // Lines for the kernel log, and what the history is told.
  std::vector<std::string> notes;
  std::vector<HistoryEvent> history;
};

// PLAN is what the trusted guard decided for the init (decide.h);
// ATTEMPTS the candidate's trial boots allowed.
CandidatePlan planCandidate(const BootPlan& plan, const CandidateScene& scene, int attempts);

// Whether PLAN is a confirmed boot with nothing to write and the live link
// to start: the only boot at which a candidate is tried.
bool isPlainConfirmedBoot(const BootPlan& plan);

// RECORD dropped at NOW for WHY, and what the history is told of it, the
// trial ATTEMPT (0: none) having ended as ENDED.
CandidateRecord droppedRecord(CandidateRecord record, int64_t now, const std::string& why);
std::vector<HistoryEvent> droppedEvents(const CandidateRecord& record, int64_t attempt,
                                        const std::string& ended, const std::string& why);
// The history's "ended" of the candidate's trial ATTEMPT.
HistoryEvent candidateTrialEnded(const CandidateRecord& record, int64_t attempt,
                                 const std::string& ended);

// "(sha256:0123456789abcdef, slotflip-guard v1.1.0)", after "the candidate
// guard" in the lines that name it.
std::string candidateTag(const CandidateRecord& record);
// "1 trial boot", "2 trial boots".
std::string trialBootsText(int64_t n);
