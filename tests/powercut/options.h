// SPDX-License-Identifier: GPL-2.0-or-later
// The sweep's command line: what to record, how many crash states to draw
// from each recording, and how to run.
//
//   powercut_sweep --tool PATH --disk-server PATH --workdir DIR [options]
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "powercut/crash_states.h"

namespace powercut {

struct Options {
  // Where each program a recorded run starts is, by its name in the model.
  std::map<std::string, std::string> programs;
  // Starts the boot guard as process 1 of a device (support/boot_as_init).
  std::string bootAsInit;
  std::string diskServer, workdir, preload;
  std::vector<std::string> fsTypes = {"ext4", "xfs", "btrfs"};
  std::vector<std::string> actionNames;  // empty: all
  Plan plan;
  uint64_t seed = 1;
  int mountedSeconds = 0;  // also run each action with the fs left mounted
  int jobs = 2;
  int imageMiB = 300;
  bool require = false;
  std::vector<std::string> expected;  // failure kinds a control must find
  int maxListed = 5;                  // failing states listed per run
};

// Reads ARGV into OPTIONS; empty on success, else the complaint.
std::string parseOptions(int argc, char** argv, Options& options);

std::string usage();

}  // namespace powercut
