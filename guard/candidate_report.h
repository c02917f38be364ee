// SPDX-License-Identifier: GPL-2.0-or-later
// What `status` and `plan` tell of the candidate guard: the one waiting,
// its trial boots, what the next boot does with it, or what became of the
// last one; and whether the candidate started this boot.
#pragma once

#include <optional>
#include <string>

#include "guard/candidate.h"
#include "guard/candidate_boot.h"
#include "guard/decide.h"
#include "guard/script_lines.h"

struct CandidateFacts {
  CandidateScene scene;
  CandidatePlan next;  // what the next boot does with it
  int attempts = 0;    // the setting
  std::optional<CandidateBoot> booted;  // what the candidate told this boot's init
};

// SCENE and PLAN as the next boot sees and decides them.
CandidateFacts gatherCandidate(const BootScene& scene, const BootPlan& plan, int attempts);

// The candidate line of status ("sha256:... (slotflip-guard v1.1.0), 0 of
// 2 trial boots used; the next boot tries it") and of plan (what the next
// boot does with it).
std::string candidateStatus(const CandidateFacts& facts);
std::string candidateAtNextBoot(const CandidateFacts& facts);

// guard_version, candidate, candidate_sha256, candidate_version,
// candidate_attempts, candidate_attempts_left, candidate_next,
// candidate_reason, candidate_booted, candidate_problem.
void addCandidateValues(ScriptValues& values, const CandidateFacts& facts);
