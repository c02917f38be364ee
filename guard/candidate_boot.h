// SPDX-License-Identifier: GPL-2.0-or-later
// A candidate guard at boot, on both sides of process 1.
//
// The trusted guard, once its own plan is carried out, takes the
// candidate's turn (candidate.h): it drops one that has used its attempts,
// and at a confirmed boot with nothing to write it records the attempt,
// arms what turns a failure into a restart (the watcher waiting for the
// promotion, not for a confirmation) and replaces itself with the
// candidate, handing it the program it planned to start. When the kernel
// refuses the candidate, the drop is recorded, what was armed is taken
// back, and the boot goes on as before.
//
// The candidate, seeing that plan in its environment, decides as a guard
// does, writes nothing, arms nothing, and starts the planned program,
// telling the init whether its own decision was the same: only a boot it
// started as planned can promote it (promotion.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "guard/arm.h"
#include "guard/candidate.h"
#include "guard/config.h"
#include "guard/decide.h"

// What the guard sees of the candidate; BOOT is what it saw of the boot
// directory (its clock, how the boot before ended).
CandidateScene observeCandidate(const BootScene& boot);

struct CandidateHandover {
  CandidateRecord record;  // as written, its attempt counted
  int64_t attempt = 0;
  Program planned;         // what the trusted guard would have started
};

// The candidate's turn at this boot, carried out once PLAN's own writes
// are made: its lines logged, its record and the history written. What is
// handed over when this boot tries it; none otherwise, also when its
// attempt cannot be recorded.
std::optional<CandidateHandover> takeCandidateTurn(const GuardConfig& config,
                                                   const BootScene& scene, const BootPlan& plan);

// Arms the candidate's trial: the watcher waits for its promotion.
Armed armCandidateTrial(const GuardConfig& config, const CandidateHandover& handover);

// Replaces process 1 with the candidate, ARGS and ENV as the kernel gave
// them. Returns only when that failed, after the drop is recorded and what
// ARMED says was set is taken back.
void startCandidate(const CandidateHandover& handover, const Armed& armed,
                    const std::vector<std::string>& args, const std::vector<std::string>& env);

// The candidate's side. When ENV holds the plan a trusted guard hands a
// candidate, this guard is one, on trial: it starts the planned program
// (then, if that cannot start, its own), having compared its own decision
// with it; it never returns then. Without such a plan
// it returns at once. PLAN is its own decision.
void bootAsCandidateIfHanded(const BootPlan& plan,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env);

// The plan handed to a candidate: "ATTEMPT INODE SIZE MTIME CTIME PATH
// RECORD", RECORD as formatBootRecord writes it.
struct HandedPlan {
  int64_t attempt = 0;
  BuildId candidate;
  Program program;
  bool operator==(const HandedPlan&) const = default;
};
std::string formatHandedPlan(const HandedPlan& plan);
std::optional<HandedPlan> parseHandedPlan(std::string_view text);

// What the candidate tells the init: "planned ATTEMPT INODE SIZE MTIME
// CTIME", or "otherwise ..." when the boot did not go as planned.
struct CandidateBoot {
  bool asPlanned = false;
  int64_t attempt = 0;
  BuildId candidate;
  bool operator==(const CandidateBoot&) const = default;
};
std::string formatCandidateBoot(const CandidateBoot& boot);
std::optional<CandidateBoot> parseCandidateBoot(std::string_view text);
