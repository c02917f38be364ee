// SPDX-License-Identifier: GPL-2.0-or-later
// One worker's share of the sweep, a job at a time: the action's start state
// written to a fresh image, its runs recorded on the recording disk, and
// every crash state drawn from the recording mounted and checked against
// the action's model (support/action_model.h). A worker has its own mount
// namespace, disk server and directories.
#pragma once

#include <string>
#include <vector>

#include "powercut/crash_states.h"
#include "powercut/mounts.h"
#include "powercut/options.h"
#include "powercut/recording_disk.h"
#include "powercut/results.h"
#include "support/action_model.h"
#include "support/boot_snapshot.h"
#include "support/builds.h"
#include "support/problems.h"
#include "support/process.h"

namespace powercut {

class Worker {
 public:
  Worker(const Options& options, const support::Builds& builds,
         const std::vector<support::ActionModel>& actions, std::string dir);
  JobResult run(const Job& job);

 private:
  // What one crash state shows, by failure kind.
  struct Verdict {
    std::map<std::string, int> kinds;
    std::vector<std::string> problems;
    std::string listing, afterListing;  // after the cut, after the rerun
    void fail(const std::string& kind, const std::string& text);
  };

  // Each of these returns why the job cannot go on, or "".
  std::string writeStartState(const Job& job,
                              const support::ActionModel& action,
                              const std::string& image,
                              support::BootSnapshot& before);
  std::string record(const Job& job, const support::ActionModel& action,
                     const std::string& image, RecordedLog& log);
  std::string locatePromises(const support::ActionModel& action,
                             const RecordedLog& log,
                             std::vector<size_t>& promiseFlush,
                             std::string& note);

  void checkStates(const Job& job, const support::ActionModel& action,
                   const support::BootSnapshot& before, const RecordedLog& log,
                   const std::vector<size_t>& promiseFlush, JobResult& result);
  // Serves STATE, mounts it and checks it.
  Verdict checkState(const Job& job, const support::ActionModel& action,
                     const support::BootSnapshot& before,
                     const std::vector<size_t>& promiseFlush,
                     const CrashState& state);
  // The checks of a mounted crash state.
  void checkCrashed(const support::ActionModel& action,
                    const support::BootSnapshot& before,
                    const std::vector<size_t>& promiseFlush,
                    const CrashState& state, Verdict& verdict);

  // Boots the crashed state on and on, as settling says, and judges it.
  void bootOn(const support::ActionModel& action, const std::string& guard,
              const support::BootSnapshot& crashed, Verdict& verdict);

  // The file system at MOUNT_POINT/boot shown at the boot directory (and in
  // the device root, when there is one), and taken away again.
  std::string showBootDir(const std::string& mountPoint);
  std::string hideBootDir();
  std::string mountDisk(const std::string& device, const std::string& fs);
  std::string unmountDisk(LoopDevice& loop);
  // Starts INVOCATION as the device would; with TO_CONSOLE its output goes
  // to the recording disk's console (the boot guard's kernel log too), else
  // into the result.
  support::RunResult start(const support::Invocation& invocation,
                           bool toConsole);
  bool hasDevice() const { return !o_.bootAsInit.empty(); }
  std::string device() const { return dir_ + "/device"; }
  // For the guard's own upgrade: what the kernel's path and the candidate
  // record hold in a crash state; "" for the other actions.
  std::string candidateOf(const support::ActionModel& action) const;

  const Options& o_;
  const support::Builds& builds_;
  const std::vector<support::ActionModel>& actions_;
  std::string dir_;
  RecordingDisk disk_;
  // The guard the candidate models' disks hold at the kernel's path, and
  // the candidate they stage (its bytes and a line of its own after them).
  std::string trustedGuard_, candidateGuard_;
  bool sbinShown_ = false;
  // What the support helpers could not do, taken after each step.
  support::CollectedProblems problems_;
  std::string mnt() const { return dir_ + "/mnt"; }
};

}  // namespace powercut
