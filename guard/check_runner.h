// SPDX-License-Identifier: GPL-2.0-or-later
// Runs one health check or hook to its end, whatever it does: in a process
// group of its own, with the runner as the child subreaper that inherits
// whatever leaves the group, so that at its timeout, and after it ends,
// nothing it started runs on. A failed run is tried again after an
// interval while retries are left; failures within the start period,
// counted from the build's start, are tried again without using one. Its
// output goes to the kernel log, a bounded number of lines, each after the
// check's name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guard/check_record.h"
#include "guard/kernel_log.h"

struct CheckLimits {
  std::chrono::seconds timeout{60};
  int retries = 0;
  std::chrono::seconds interval{5};
  std::chrono::seconds startPeriod{0};
  bool operator==(const CheckLimits&) const = default;
};

struct CheckJob {
  std::string name;     // as the record keeps it
  std::string logName;  // as the log shows it: "check 50-modem"
  std::string path;
  std::vector<std::string> env;  // the whole environment
  CheckLimits limits;
};

// Where and when, on the clock of sinceBoot().
struct RunnerClock {
  std::chrono::nanoseconds buildStarted{0};  // the start period counts from here
  // Past it nothing may run: a check still running is killed, and its
  // failure is the deadline's.
  std::optional<std::chrono::nanoseconds> deadline;
  std::chrono::seconds deadlineAfter{0};  // the deadline as the log says it
};

struct RunnerOutput {
  std::function<void(LogLevel, const std::string&)> log;  // one line, no line end
  int maxLines = 20;                                       // of each run's output
};

struct CheckOutcome {
  bool passed = false;
  TrialEnd end;  // how the last run failed, when it did (attempt 0)
  int runs = 0;
};

// Makes the caller the subreaper of what its checks leave; a failure is
// logged, and each check's process group is still ended.
void prepareRunner(const RunnerOutput& out);

CheckOutcome runCheck(const CheckJob& job, const RunnerClock& clock, const RunnerOutput& out);

// When a check under LIMITS that starts FROM after the build's start ends
// at the latest, counted from the build's start: every run taking its whole
// timeout, and failing.
std::chrono::seconds worstCase(const CheckLimits& limits,
                               std::chrono::seconds from = std::chrono::seconds(0));
