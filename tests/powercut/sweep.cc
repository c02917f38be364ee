// SPDX-License-Identifier: GPL-2.0-or-later
// The power-cut sweep: runs the real slotflip binary on ext4, XFS and btrfs
// over a recording disk, then checks every crash state the recording allows
// (see crash_states.h) against the action's model: the device boots, a
// success the tool reported stays, `-status` works, running the action again
// finishes it, and the file system's checker finds nothing wrong.
//
//   powercut_sweep --tool PATH --disk-server PATH --workdir DIR [options]
//
// Needs root, loop devices and FUSE. Without them it prints SKIPPED and
// exits 77, or, with --require, fails. Everything runs in private mount
// namespaces over a tmpfs at DIR; loop devices detach themselves at their
// last close, and every process started here dies with its parent, so an
// interrupted sweep leaves nothing attached or mounted.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "powercut/mounts.h"
#include "powercut/options.h"
#include "powercut/pool.h"
#include "powercut/report.h"
#include "powercut/results.h"
#include "powercut/worker.h"
#include "support/action_model.h"
#include "support/builds.h"
#include "support/files.h"
#include "support/problems.h"

namespace powercut {
namespace {

constexpr const char* kBootDir = "/usr/orvanta/boot";
constexpr int kSkipped = 77;

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Why the sweep cannot run here, or empty.
std::string missingPieces(const Options& o) {
  if (geteuid() != 0) return "not root";
  for (const char* dev : {"/dev/loop-control", "/dev/fuse"}) {
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) return sysError("open " + std::string(dev));
    close(fd);
  }
  const std::string known = support::fileContent("/proc/filesystems");
  for (const std::string& fs : o.fsTypes) {
    if (known.find("\t" + fs + "\n") == std::string::npos &&
        system(("modprobe -q " + fs + " 2>/dev/null").c_str()) != 0)
      return "no " + fs + " in this kernel";
  }
  for (const char* tool : {"mkfs.ext4", "fsck.ext4", "mkfs.xfs", "xfs_repair",
                           "mkfs.btrfs", "btrfs"})
    if (toolPath(tool).empty()) return std::string("no ") + tool;
  for (const auto& [name, path] : o.programs)
    if (access(path.c_str(), X_OK) != 0) return sysError(path);
  if (access(o.diskServer.c_str(), X_OK) != 0) return sysError(o.diskServer);
  return "";
}

// A private mount namespace with a tmpfs at the work directory.
std::string enterWorkTmpfs(const Options& o) {
  for (const char* dir : {"/usr/orvanta", kBootDir}) mkdir(dir, 0755);
  mkdir(o.workdir.c_str(), 0755);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return sysError("private mount namespace");
  if (mount("powercut", o.workdir.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return sysError("mount tmpfs on " + o.workdir);
  return "";
}

// Every chosen action on every file system; with --mounted, each again
// left mounted, those first, so that the other runs fill their long waits.
std::vector<Job> planJobs(const Options& o,
                          const std::vector<support::ActionModel>& actions) {
  std::vector<Job> jobs;
  for (int mounted : {o.mountedSeconds, 0}) {
    for (const std::string& fs : o.fsTypes) {
      for (size_t a = 0; a < actions.size(); ++a) {
        const std::string& name = actions[a].name;
        if (o.actionNames.empty() ||
            std::find(o.actionNames.begin(), o.actionNames.end(), name) !=
                o.actionNames.end())
          jobs.push_back({fs, a, name, mounted});
      }
    }
    if (mounted == 0) break;
  }
  return jobs;
}

int sweep(const Options& o) {
  const double started = now();
  if (std::string why = missingPieces(o); !why.empty()) {
    if (o.require) {
      std::cout << "\n*** FAILED: the power-cut sweep cannot run here: " << why
                << " ***\n\n";
      return 1;
    }
    std::cout << "\n*** SKIPPED: the power-cut sweep did not run: " << why
              << " ***\n\n";
    return kSkipped;
  }
  if (std::string p = enterWorkTmpfs(o); !p.empty()) {
    std::cout << p << "\n";
    return 1;
  }
  support::CollectedProblems problems;
  support::allowWritesBelow(o.workdir);
  const std::string resultsDir = o.workdir + "/results";
  support::makeDir(resultsDir);
  support::makeDir(o.workdir + "/builds");
  const support::Builds builds =
      support::blockSpanningBuilds(o.workdir + "/builds");
  support::installBuilds(builds);
  if (std::string p = problems.take(); !p.empty()) {
    std::cout << p << "\n";
    return 1;
  }
  std::vector<support::ActionModel> actions = support::actionModels(builds);
  // The boot guard's own writes, when the sweep is given the guard.
  if (!o.bootAsInit.empty())
    for (support::ActionModel& guard : support::guardActionModels(builds))
      actions.push_back(std::move(guard));
  for (const support::ActionModel& action : actions) {
    for (const support::Invocation& run : action.runs) {
      if (!o.programs.contains(run.program)) {
        std::cout << action.name << " runs " << run.program
                  << ", which no option names\n";
        return 2;
      }
    }
  }
  const std::vector<Job> jobs = planJobs(o, actions);
  printPlan(o, jobs.size());

  std::optional<Worker> worker;
  const bool ended = runPool(
      o.jobs, jobs.size(),
      [&](int index) {
        worker.emplace(o, builds, actions,
                       o.workdir + "/w" + std::to_string(index));
      },
      [&](size_t j) {
        JobResult result = worker->run(jobs[j]);
        keepResult(resultsDir, j, result);
        printProgress(jobs[j], result);
      });
  std::vector<JobResult> results;
  for (size_t j = 0; j < jobs.size(); ++j)
    results.push_back(takeResult(resultsDir, j));
  return printReport(o, jobs, results, now() - started, ended);
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) {
  // The modes of the files the sweep and the tool create depend on it.
  umask(022);
  powercut::Options options;
  if (std::string p = powercut::parseOptions(argc, argv, options); !p.empty()) {
    std::cerr << p << "\n" << powercut::usage();
    return 2;
  }
  return powercut::sweep(options);
}
