// SPDX-License-Identifier: GPL-2.0-or-later
// One recorded run of the sweep (a job), what checking its crash states
// found, and how a worker process hands that back: as a file per job in a
// directory the sweep reads once every worker has ended.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace powercut {

// An action recorded on one file system.
struct Job {
  std::string fs;
  size_t action = 0;  // index into the sweep's action models
  std::string actionName;
  int mountedSeconds = 0;  // the file system stays mounted after the runs
  // "ext4 update_good +35s".
  std::string name() const;
};

struct JobResult {
  size_t flushes = 0, states = 0, failures = 0;
  std::map<std::string, int> kinds;  // failure kind -> crash states
  std::string report;                // details of failures and faults
  std::string note;                  // where the run reported and ended
  double seconds = 0;
};

// Writes RESULT as job INDEX's into DIR.
void keepResult(const std::string& dir, size_t index, const JobResult& result);
// Job INDEX's result from DIR; a harness fault when the worker left none.
JobResult takeResult(const std::string& dir, size_t index);

}  // namespace powercut
