// SPDX-License-Identifier: GPL-2.0-or-later
// What the health checks leave for later boots, in a file of its own beside
// the guard's state: how the failed attempts of each slot's trial build
// ended, the required checks a confirmed build fails, and which hooks still
// have to run or have run. Guards without health checks never read it, and
// nothing the guard decides at boot depends on it: lost or damaged, it only
// costs a message, a hook run again or the reason of a fallback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "guard/build_id.h"
#include "slots/slots.h"

// How a trial attempt ended, where the device could tell.
struct TrialEnd {
  enum class Kind {
    exit,         // a required check exited with status VALUE
    signal,       // ... was ended by signal VALUE
    timeout,      // ... ran past its timeout of VALUE s and was killed
    deadline,     // ... still ran at the deadline, VALUE s after the start
    unstarted,    // ... could not be started (LINE says why)
    unit,         // a required systemd unit failed (LINE: its result)
    unconfirmed,  // no check failed, and nothing confirmed within VALUE s
  };
  int64_t attempt = 0;  // the build's trial boot, from 1
  Kind kind = Kind::exit;
  int64_t value = 0;
  std::string check;  // the check's or unit's name; empty for unconfirmed
  std::string line;   // its first line of output, printable and bounded
  bool operator==(const TrialEnd&) const = default;
};

// The trial attempts of one build in its slot that ended with a cause.
struct SlotTrials {
  BuildId build;
  int64_t failedChecks = 0;    // attempts that failed a required check
  std::vector<TrialEnd> ends;  // by attempt, the latest maxTrialEnds
  bool operator==(const SlotTrials&) const = default;
};

// The required checks that failed on a confirmed build's boot.
struct FailingChecks {
  BuildId build;
  std::vector<std::string> checks;  // in the order they ran; never empty
  bool operator==(const FailingChecks&) const = default;
};

// The last switch away from a trial whose red.d hooks have run, by its
// record in the guard's state.
struct RedHooksDone {
  int64_t when = 0;
  Slot from = Slot::a;
  Slot to = Slot::b;
  bool operator==(const RedHooksDone&) const = default;
};

struct CheckRecord {
  std::array<std::optional<SlotTrials>, 2> trials;      // slot a, slot b
  std::array<std::optional<FailingChecks>, 2> failing;  // slot a, slot b
  // A trial's build confirmed by `check` whose green.d hooks have not
  // finished.
  std::array<std::optional<BuildId>, 2> greenPending;
  std::optional<RedHooksDone> redDone;

  std::optional<SlotTrials>& trialsIn(Slot slot) { return trials[slot.index()]; }
  const std::optional<SlotTrials>& trialsIn(Slot slot) const { return trials[slot.index()]; }
  // Records END for BUILD in SLOT, as a failed required check or not,
  // forgetting what was recorded of another build there.
  void recordEnd(Slot slot, const BuildId& build, const TrialEnd& end, bool failedCheck);
  bool operator==(const CheckRecord&) const = default;
};

inline constexpr size_t maxTrialEnds = 16;
inline constexpr size_t maxFirstLine = 200;

// "exit status 1", "signal: killed", "timed out after 10 s", ...
std::string describeEnd(const TrialEnd& end);
// "required check 50-modem failed: exit status 1", "required unit
// app.service failed: exit-code", "not confirmed within 300 s of its start".
std::string describeCause(const TrialEnd& end);
// Why ATTEMPTS trial boots of the build of TRIALS ended, as far as the
// record tells: "required check 50-modem failed: exit status 1; 3 of 3
// trial boots failed a required check". Empty when it tells nothing.
std::string whyTrialsEnded(const SlotTrials& trials, int64_t attempts);
// Whether NAME may stand in the record as a check's or a unit's name.
bool isRecordableName(std::string_view name);

std::string formatCheckRecord(const CheckRecord& record);
// The exact format of formatCheckRecord; "line N: what is wrong" otherwise.
Result<CheckRecord> parseCheckRecord(std::string_view content);

// None when there is no record yet; "check record PATH: ..." when it cannot
// be read or parsed.
Result<std::optional<CheckRecord>> readCheckRecord();
// Replaces the record durably, as the state is replaced.
Status writeCheckRecord(const CheckRecord& record);
