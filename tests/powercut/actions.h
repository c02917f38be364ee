// SPDX-License-Identifier: GPL-2.0-or-later
// The runs the power-cut sweep records, and what each crash state of them
// may look like: the arrangements the device may boot from at each point,
// the arrangement a reported success promises once it is flushed, and what
// running the action again must end with.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "powercut/system.h"

namespace powercut {

// The builds involved, several hundred KiB each with distinct contents, so
// that every copy spans many blocks: the running init (C), the build before
// it (P), a good new build (N), a second good one (M) and one its trial
// rejects (R). They live outside the device, in the work directory.
struct Builds {
  std::string dir;
  std::map<std::string, std::string> contents;  // label -> bytes
  std::string path(const std::string& label) const;
  const std::string& operator[](const std::string& label) const {
    return contents.at(label);
  }
};
Builds makeBuilds(const std::string& dir);

using Content = std::optional<std::string>;  // none: the slot is absent

// One arrangement the boot directory may be in.
struct Stage {
  std::optional<std::string> link;  // none: "init" as it was before the run
  std::vector<Content> slotA, slotB;
};

// A line of a recorded run that reports work done, and the arrangements
// every crash state holding the first flush after it must be in.
struct Promise {
  std::string line;
  std::vector<Stage> stages;
};

struct Action {
  std::string name;
  std::vector<std::vector<std::string>> runs;  // arguments of each run
  std::vector<int> exitCodes;  // of each run, recorded or repeated
  std::vector<Stage> bootable;
  std::vector<Promise> promises;
  // Writes the start state into the device's boot directory.
  std::string (*prepare)(const std::string& boot, const Builds& builds);
};

const std::vector<Action>& actions(const Builds& builds);

// Empty when SNAPSHOT is one the device boots from, given the start state.
std::string bootProblem(const std::vector<Stage>& stages, const Snapshot& start,
                        const Snapshot& snapshot);
// Empty when SNAPSHOT is in one of STAGES (the record is not considered).
std::string stageProblem(const std::vector<Stage>& stages, const Snapshot& start,
                         const Snapshot& snapshot);

// The exact directory that running the action again from AFTERCRASH must
// leave, apart from staging copies (see isCopyStaging).
Snapshot expectedAfterRerun(const Action& action, const Builds& builds,
                            const Snapshot& afterCrash);
// ".init-tmp-" and digits: a staging copy, which a rerun that copies
// anything clears, and one that copies nothing leaves as it found it.
bool isCopyStaging(const std::string& name);

}  // namespace powercut
