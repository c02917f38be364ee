// SPDX-License-Identifier: GPL-2.0-or-later
// What the sweep prints: the plan, a line per recorded run as it finishes,
// and at the end a table per file system, the failing crash states, the
// failures by kind, the totals and, for a control, its verdict.
#pragma once

#include <string>
#include <vector>

#include "powercut/options.h"
#include "powercut/results.h"
#include "support/boot_snapshot.h"
#include "support/builds.h"

namespace powercut {

void printPlan(const Options& options, size_t jobs);
// One line, written whole, so that the workers' lines never mix.
void printProgress(const Job& job, const JobResult& result);
// Prints the report and returns the sweep's exit status.
int printReport(const Options& options, const std::vector<Job>& jobs,
                const std::vector<JobResult>& results, double seconds,
                bool workersEnded);

// "    name: link -> init-a", "    name: file 0755, 393216 bytes (C)", a line
// per entry, for the listing of a failing crash state.
std::string describe(const support::BootSnapshot& snapshot,
                     const support::Builds& builds);

}  // namespace powercut
