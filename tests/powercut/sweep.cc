// SPDX-License-Identifier: GPL-2.0-or-later
// The power-cut sweep: runs the real slotflip binary on ext4, XFS and btrfs
// over a recording disk, then checks every crash state the recording allows
// (see crash_states.h): the device boots, a success the tool reported
// stays, `-status` works, running the action again finishes it, and the
// file system's checker finds nothing wrong.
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
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "powercut/actions.h"
#include "powercut/crash_states.h"
#include "powercut/system.h"

namespace powercut {
namespace {

constexpr const char* kBootDir = "/usr/orvanta/boot";
constexpr int kSkipped = 77;

struct Options {
  std::string tool, diskServer, workdir, preload;
  std::vector<std::string> fsTypes = {"ext4", "xfs", "btrfs"};
  std::vector<std::string> actionNames;  // empty: all
  Plan plan;
  uint64_t seed = 1;
  int mountedSeconds = 0;  // also run each action with the fs left mounted
  int jobs = 2;
  int imageMiB = 300;
  bool require = false;
  std::vector<std::string> expected;  // failure kinds a control must find
  int maxListed = 5;  // failing states listed per run
};

struct Job {
  std::string fs;
  size_t action = 0;
  int mountedSeconds = 0;
  std::string actionName;
  std::string name() const;
};

struct JobResult {
  size_t flushes = 0, states = 0, failures = 0;
  std::map<std::string, int> kinds;  // failure kind -> crash states
  std::string report;                // details of failures and faults
  std::string note;                  // where the run reported and ended
  double seconds = 0;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One worker's view: its own mount namespace, disk server and directories.
class Worker {
 public:
  Worker(const Options& options, const Builds& builds, std::string dir)
      : o_(options), builds_(builds), dir_(std::move(dir)) {}
  JobResult run(const Job& job);

 private:
  std::string startServer(const std::string& image);
  void stopServer();
  std::string ctl(const std::string& command);
  std::string mountDisk(const std::string& device, const std::string& fs);
  std::string unmountDisk(LoopDevice& loop);
  Run runTool(const std::vector<std::string>& args, bool toConsole);
  void checkState(const Job& job, const Action& action, const Snapshot& start,
                  const std::vector<size_t>& promiseFlush, const CrashState& state,
                  JobResult& result);

  const Options& o_;
  const Builds& builds_;
  std::string dir_;
  pid_t server_ = -1;
  std::string fuse() const { return dir_ + "/fuse"; }
  std::string mnt() const { return dir_ + "/mnt"; }
};

std::string Job::name() const {
  return fs + " " + actionName +
         (mountedSeconds ? " +" + std::to_string(mountedSeconds) + "s" : "");
}

std::string Worker::startServer(const std::string& image) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return sysError("pipe");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    close(ready[0]);
    fcntl(ready[1], F_SETFD, 0);
    std::string fd = std::to_string(ready[1]);
    execl(o_.diskServer.c_str(), o_.diskServer.c_str(), fuse().c_str(), image.c_str(),
          fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    return sysError("fork");
  }
  server_ = pid;
  char byte = 0;
  ssize_t n = read(ready[0], &byte, 1);
  close(ready[0]);
  if (n != 1) {
    stopServer();
    return "the disk server did not start";
  }
  return "";
}

void Worker::stopServer() {
  if (server_ < 0) return;
  // Unmounting ends the server's loop; a server that never mounted is
  // killed.
  if (umount2(fuse().c_str(), 0) != 0) kill(server_, SIGKILL);
  int status = 0;
  for (int i = 0; i < 500 && waitpid(server_, &status, WNOHANG) == 0; ++i)
    usleep(10000);
  if (waitpid(server_, &status, WNOHANG) == 0) {
    kill(server_, SIGKILL);
    waitpid(server_, &status, 0);
  }
  server_ = -1;
}

std::string Worker::ctl(const std::string& command) {
  int fd = open((fuse() + "/ctl").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return sysError("open ctl");
  std::string problem;
  if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    problem = sysError("disk server: " + command.substr(0, 40));
    char buf[512] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) problem += " (" + std::string(buf, static_cast<size_t>(n) - 1) + ")";
  }
  close(fd);
  return problem;
}

std::string Worker::mountDisk(const std::string& device, const std::string& fs) {
  if (std::string p = mountFs(device, mnt(), fs); !p.empty()) return p;
  if (std::string p = bindMount(mnt() + "/boot", kBootDir); !p.empty()) {
    unmount(mnt());
    return p;
  }
  return "";
}

std::string Worker::unmountDisk(LoopDevice& loop) {
  std::string problem = unmount(kBootDir);
  if (std::string p = unmount(mnt()); problem.empty()) problem = p;
  if (std::string p = loop.waitDetached(); problem.empty()) problem = p;
  return problem;
}

Run Worker::runTool(const std::vector<std::string>& args, bool toConsole) {
  RunRequest request;
  request.argv = {o_.tool};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  if (!o_.preload.empty()) request.env.push_back("LD_PRELOAD=" + o_.preload);
  if (toConsole) {
    request.outPath = fuse() + "/out";
    request.errPath = fuse() + "/err";
  }
  return runProgram(request);
}

std::string runText(const Run& r) {
  std::string text = r.abnormal.empty() ? "exit " + std::to_string(r.exitCode) : r.abnormal;
  if (!r.out.empty()) text += "\n      stdout: " + r.out;
  if (!r.err.empty()) text += "\n      stderr: " + r.err;
  return text;
}

JobResult Worker::run(const Job& job) {
  JobResult result;
  const double started = now();
  const Action& action = actions(builds_)[job.action];
  auto fault = [&](const std::string& what) {
    result.report += "  SETUP FAULT: " + what + "\n";
    ++result.failures;
    ++result.kinds["harness-fault"];
    stopServer();
    result.seconds = now() - started;
    return result;
  };

  // The start state, written straight to the image and unmounted.
  const std::string image = dir_ + "/base.img";
  unlink(image.c_str());
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, off_t{o_.imageMiB} << 20) != 0) return fault(sysError(image));
  close(fd);
  if (std::string p = makeFs(job.fs, image); !p.empty()) return fault(p);
  Snapshot start;
  {
    LoopDevice loop;
    if (std::string p = loop.attach(image); !p.empty()) return fault(p);
    if (std::string p = mountFs(loop.path(), mnt(), job.fs); !p.empty()) return fault(p);
    loop.release();
    std::string boot = mnt() + "/boot";
    std::string p = mkdir(boot.c_str(), 0755) == 0 ? action.prepare(boot, builds_)
                                                  : sysError("mkdir " + boot);
    if (p.empty()) start = snapshotDir(boot);
    std::string u = unmount(mnt());
    std::string d = loop.waitDetached();
    if (!p.empty() || !u.empty() || !d.empty()) return fault(p + u + d);
  }

  // The recording: mount, run, optionally stay mounted, unmount.
  if (std::string p = startServer(image); !p.empty()) return fault(p);
  if (std::string p = ctl("record"); !p.empty()) return fault(p);
  {
    LoopDevice loop;
    if (std::string p = loop.attach(fuse() + "/disk"); !p.empty()) return fault(p);
    if (std::string p = mountDisk(loop.path(), job.fs); !p.empty()) return fault(p);
    loop.release();
    for (size_t i = 0; i < action.runs.size(); ++i) {
      Run r = runTool(action.runs[i], true);
      if (r.exitCode != action.exitCodes[i]) {
        unmountDisk(loop);
        return fault("the recorded run " + std::to_string(i + 1) + " ended " + runText(r) +
                     "\n" + readFile(fuse() + "/out"));
      }
    }
    if (std::string p = ctl("mark"); !p.empty()) return fault(p);
    if (job.mountedSeconds) sleep(static_cast<unsigned>(job.mountedSeconds));
    if (std::string p = unmountDisk(loop); !p.empty()) return fault(p);
  }
  const std::string dump = dir_ + "/log";
  if (std::string p = ctl("dump " + dump); !p.empty()) return fault(p);
  RecordedLog log = parseLog(readFile(dump));
  if (log.entries.empty()) return fault("the recorded log is empty or malformed");
  result.flushes = log.flushes.size();

  // Where each promise is made, and from which flush on it must hold: the
  // tool syncs before it reports, so whatever the disk had flushed when the
  // line came must already hold the change (and so must every later flush).
  std::vector<size_t> promiseFlush;
  size_t from = 0;
  for (const Promise& promise : action.promises) {
    long at = findLine(log, promise.line, from);
    if (at < 0) return fault("the recorded run never printed \"" + promise.line + "\"");
    promiseFlush.push_back(flushesBefore(log, at));
    from = static_cast<size_t>(at) + 1;
  }
  // Where the run ended and where its first success was printed, among the
  // flushes.
  size_t exitAt = 0;
  while (exitAt < log.entries.size() && log.entries[exitAt].kind != 'X') ++exitAt;
  const long firstPromise = findLine(log, action.promises[0].line, 0);
  result.note = "done after flush " + std::to_string(promiseFlush[0]) + ", exit after flush " +
                std::to_string(flushesBefore(log, static_cast<long>(exitAt))) +
                ", up to " + std::to_string(longestInterval(log)) + " writes in flight";
  // The loop driver hands the file system's flushes to the disk server as
  // fsync calls; the tool's own syncs must show up as flushes while it runs.
  if (o_.preload.empty()) {
    size_t firstOutput = 0;
    while (log.entries[firstOutput].kind != 'O') ++firstOutput;
    bool flushed = false;
    for (size_t f : log.flushes)
      flushed = flushed || (f > firstOutput && static_cast<long>(f) < firstPromise);
    if (!flushed) return fault("no flush reached the recording disk while the tool synced");
  }

  Plan plan = o_.plan;
  uint64_t seed = o_.seed;
  for (char c : job.name()) seed = seed * 1099511628211ULL + static_cast<unsigned char>(c);
  std::vector<CrashState> states = crashStates(log, plan, seed);
  int listed = 0;
  for (const CrashState& state : states) {
    JobResult one;
    checkState(job, action, start, promiseFlush, state, one);
    ++result.states;
    if (one.failures) {
      ++result.failures;
      for (const auto& [kind, n] : one.kinds) result.kinds[kind] += n;
      if (listed++ < o_.maxListed) result.report += one.report;
    }
    if (!one.kinds.empty() && one.kinds.contains("harness-fault")) break;
  }
  if (listed > o_.maxListed)
    result.report += "  ... and " + std::to_string(listed - o_.maxListed) +
                     " more failing crash states\n";
  stopServer();
  unlink(image.c_str());
  result.seconds = now() - started;
  return result;
}

void Worker::checkState(const Job& job, const Action& action, const Snapshot& start,
                        const std::vector<size_t>& promiseFlush, const CrashState& state,
                        JobResult& result) {
  std::vector<std::string> problems;
  std::string listing, afterListing;
  auto kind = [&](const std::string& k, const std::string& text) {
    ++result.kinds[k];
    problems.push_back(text);
  };
  if (std::string p = ctl("state " + ranges(state.writes)); !p.empty()) {
    kind("harness-fault", p);
  } else {
    LoopDevice loop;
    if (std::string p = loop.attach(fuse() + "/disk"); !p.empty()) {
      kind("harness-fault", p);
    } else if (std::string m = mountDisk(loop.path(), job.fs); !m.empty()) {
      kind("does-not-mount", m);
      loop.waitDetached();
    } else {
      loop.release();
      const Snapshot crashed = snapshotDir(kBootDir);
      listing = describe(crashed, builds_.contents);
      if (std::string p = bootProblem(action.bootable, start, crashed); !p.empty())
        kind("not-bootable", p);
      // A success the tool reported must show in every state that holds
      // what the disk had flushed when the tool reported it.
      for (size_t i = 0; i < action.promises.size(); ++i) {
        const Promise& promise = action.promises[i];
        bool due = state.end || state.flushes >= promiseFlush[i];
        if (!due) continue;
        if (std::string p = stageProblem(promise.stages, start, crashed); !p.empty())
          kind("lost-success", "reported before flush " +
                                   std::to_string(promiseFlush[i] + 1) + ", then lost: \"" +
                                   promise.line + "\" (" + p + ")");
      }
      Run status = runTool({"-status"}, false);
      if (status.exitCode != 0) kind("status-fails", "-status: " + runText(status));
      auto init = crashed.find("init");
      if (init != crashed.end() && init->second.kind == "link" &&
          (init->second.data == "init-a" || init->second.data == "init-b") &&
          status.out.find("\nActive slot: " + init->second.data.substr(5) + "\n") ==
              std::string::npos)
        kind("status-fails", "-status names another slot than the link: " + status.out);

      bool copied = false;
      for (size_t i = 0; i < action.runs.size(); ++i) {
        Run again = runTool(action.runs[i], false);
        copied = copied || again.out.find("Creating slot A... ") != std::string::npos ||
                 again.out.find("1. Writing to slot ") != std::string::npos;
        if (again.exitCode != action.exitCodes[i])
          kind("rerun-fails", "rerun " + std::to_string(i + 1) + ": " + runText(again));
      }
      Snapshot expected = expectedAfterRerun(action, builds_, crashed);
      // A staging copy the cut left goes with the first copy of a rerun.
      for (const auto& [name, entry] : crashed)
        if (isCopyStaging(name) && !copied) expected[name] = entry;
      const Snapshot after = snapshotDir(kBootDir);
      if (after != expected) {
        kind("rerun-unfinished", "the rerun does not reach the final state");
        afterListing = describe(after, builds_.contents);
      }
      if (std::string p = unmountDisk(loop); !p.empty()) kind("harness-fault", p);
      if (std::string p = checkFs(job.fs, fuse() + "/disk"); !p.empty())
        kind("checker", p);
    }
  }
  if (problems.empty()) return;
  ++result.failures;
  result.report += "  FAIL " + job.name() + ", " + state.label + ":\n";
  for (const std::string& p : problems) result.report += "    " + p + "\n";
  if (!listing.empty()) result.report += "   after the cut:\n" + listing;
  if (!afterListing.empty()) result.report += "   after the rerun:\n" + afterListing;
}

std::string usage() {
  return "usage: powercut_sweep --tool PATH --disk-server PATH --workdir DIR\n"
         "         [--fs ext4,xfs,btrfs] [--actions NAME,...] [--seed N]\n"
         "         [--every-prefix] [--every-subset-up-to N] [--subsets-per-segment N]\n"
         "         [--subsets-per-run N]\n"
         "         [--mounted SECONDS] [--jobs N] [--image-mib N] [--list N]\n"
         "         [--preload SHIM] [--expect KIND,...] [--require]\n"
         "Failure kinds: not-bootable, lost-success, status-fails, rerun-fails,\n"
         "rerun-unfinished, does-not-mount, checker, harness-fault.\n";
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--tool") o.tool = value();
    else if (a == "--disk-server") o.diskServer = value();
    else if (a == "--workdir") o.workdir = value();
    else if (a == "--fs") o.fsTypes = split(value(), ',');
    else if (a == "--actions") o.actionNames = split(value(), ',');
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--every-prefix") o.plan.everyPrefix = true;
    else if (a == "--every-subset-up-to") o.plan.everySubsetUpTo = std::stoul(value());
    else if (a == "--subsets-per-segment") o.plan.subsetsPerSegment = std::stoi(value());
    else if (a == "--subsets-per-run") o.plan.subsetsPerLog = std::stoi(value());
    else if (a == "--mounted") o.mountedSeconds = std::stoi(value());
    else if (a == "--jobs") o.jobs = std::max(1, std::stoi(value()));
    else if (a == "--image-mib") o.imageMiB = std::stoi(value());
    else if (a == "--list") o.maxListed = std::stoi(value());
    else if (a == "--preload") o.preload = value();
    else if (a == "--expect") o.expected = split(value(), ',');
    else if (a == "--require") o.require = true;
    else throw std::runtime_error("unknown option " + a);
  }
  return !o.tool.empty() && !o.diskServer.empty() && !o.workdir.empty();
}

// Why the sweep cannot run here, or empty.
std::string missingPieces(const Options& o) {
  if (geteuid() != 0) return "not root";
  for (const char* dev : {"/dev/loop-control", "/dev/fuse"}) {
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) return sysError("open " + std::string(dev));
    close(fd);
  }
  const std::string known = readFile("/proc/filesystems");
  for (const std::string& fs : o.fsTypes) {
    if (known.find("\t" + fs + "\n") == std::string::npos &&
        system(("modprobe -q " + fs + " 2>/dev/null").c_str()) != 0)
      return "no " + fs + " in this kernel";
  }
  for (const char* tool : {"mkfs.ext4", "fsck.ext4", "mkfs.xfs", "xfs_repair",
                           "mkfs.btrfs", "btrfs"}) {
    bool found = false;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
      found = found || access((std::string(dir) + tool).c_str(), X_OK) == 0;
    if (!found) return std::string("no ") + tool;
  }
  for (const std::string& path : {o.tool, o.diskServer})
    if (access(path.c_str(), X_OK) != 0) return sysError(path);
  return "";
}

std::string serialize(const JobResult& r) {
  std::ostringstream out;
  out << r.flushes << ' ' << r.states << ' ' << r.failures << ' ' << r.seconds << '\n'
      << r.kinds.size() << '\n';
  for (const auto& [kind, n] : r.kinds) out << n << ' ' << kind << '\n';
  out << r.report;
  return out.str();
}

JobResult deserialize(const std::string& text) {
  JobResult r;
  std::istringstream in(text);
  std::string header, count;
  std::getline(in, header);
  std::getline(in, count);
  std::istringstream fields(header);
  if (!(fields >> r.flushes >> r.states >> r.failures >> r.seconds) || count.empty()) {
    r.failures = 1;
    r.kinds["harness-fault"] = 1;
    r.report = "  SETUP FAULT: a worker reported nothing for this run\n";
    return r;
  }
  for (int i = std::stoi(count); i > 0; --i) {
    std::string line;
    std::getline(in, line);
    size_t space = line.find(' ');
    r.kinds[line.substr(space + 1)] = std::stoi(line.substr(0, space));
  }
  std::stringstream rest;
  rest << in.rdbuf();
  r.report = rest.str();
  return r;
}

std::vector<pid_t> workers;

void stopWorkers(int) {
  for (pid_t pid : workers) kill(pid, SIGKILL);
  _exit(130);
}

[[noreturn]] void workerMain(const Options& o, const Builds& builds, int index,
                             const std::vector<Job>& jobs, int jobPipe) {
  if (unshare(CLONE_NEWNS) != 0) {
    perror("unshare");
    _exit(1);
  }
  const std::string dir = o.workdir + "/w" + std::to_string(index);
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/fuse").c_str(), 0755);
  mkdir((dir + "/mnt").c_str(), 0755);
  Worker worker(o, builds, dir);
  uint32_t next = 0;
  while (read(jobPipe, &next, sizeof next) == sizeof next) {
    const Job& job = jobs[next];
    JobResult result = worker.run(job);
    writeFile(o.workdir + "/results/" + std::to_string(next), serialize(result), 0644);
    char line[512];
    std::snprintf(line, sizeof line,
                  "[ power cut ] %-26s %4zu flushes (%s) %5zu crash states %4zu failed %6.1f s\n",
                  job.name().c_str(), result.flushes, result.note.c_str(), result.states,
                  result.failures, result.seconds);
    ssize_t ignored = write(1, line, std::strlen(line));
    (void)ignored;
  }
  _exit(0);
}

int sweep(const Options& o) {
  const double started = now();
  if (std::string why = missingPieces(o); !why.empty()) {
    if (o.require) {
      std::cout << "\n*** FAILED: the power-cut sweep cannot run here: " << why << " ***\n\n";
      return 1;
    }
    std::cout << "\n*** SKIPPED: the power-cut sweep did not run: " << why << " ***\n\n";
    return kSkipped;
  }
  for (const char* dir : {"/usr/orvanta", kBootDir}) mkdir(dir, 0755);
  mkdir(o.workdir.c_str(), 0755);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::cout << sysError("private mount namespace") << "\n";
    return 1;
  }
  if (std::string p = [&] {
        if (mount("powercut", o.workdir.c_str(), "tmpfs", 0, "mode=0755") != 0)
          return sysError("mount tmpfs on " + o.workdir);
        return std::string();
      }();
      !p.empty()) {
    std::cout << p << "\n";
    return 1;
  }
  mkdir((o.workdir + "/results").c_str(), 0755);
  mkdir((o.workdir + "/builds").c_str(), 0755);
  const Builds builds = makeBuilds(o.workdir + "/builds");
  for (const auto& [label, content] : builds.contents)
    writeFile(builds.path(label), content, 0755);
  writeFile(builds.dir + "/firmware-init", builds["C"], 0750);

  std::vector<Job> jobs;
  const auto& all = actions(builds);
  for (int mounted : {0, o.mountedSeconds}) {
    if (mounted == 0 && !jobs.empty()) break;
    for (const std::string& fs : o.fsTypes) {
      for (size_t a = 0; a < all.size(); ++a) {
        bool chosen = o.actionNames.empty();
        for (const std::string& n : o.actionNames) chosen = chosen || n == all[a].name;
        if (chosen) jobs.push_back({fs, a, mounted, all[a].name});
      }
    }
  }
  // The long waits go first, so that the other runs fill them.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.mountedSeconds > b.mountedSeconds; });

  std::cout << "power-cut sweep: seed " << o.seed << ", "
            << (o.plan.everyPrefix ? "every prefix, " : "")
            << (o.plan.everySubsetUpTo ? "every subset of intervals of up to " +
                                             std::to_string(o.plan.everySubsetUpTo) + " writes, "
                                       : "")
            << o.plan.subsetsPerSegment << " subsets per flush interval, "
            << o.plan.subsetsPerLog << " per run, " << jobs.size() << " recorded runs on "
            << o.jobs << " workers" << (o.preload.empty() ? "" : ", tool run with LD_PRELOAD=" + o.preload)
            << std::endl;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  signal(SIGINT, stopWorkers);
  signal(SIGTERM, stopWorkers);
  for (int i = 0; i < o.jobs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      close(pipeFds[1]);
      workerMain(o, builds, i, jobs, pipeFds[0]);
    }
    if (pid > 0) workers.push_back(pid);
  }
  close(pipeFds[0]);
  for (uint32_t j = 0; j < jobs.size(); ++j)
    if (write(pipeFds[1], &j, sizeof j) != sizeof j) break;
  close(pipeFds[1]);
  bool workerFailed = false;
  for (pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    workerFailed = workerFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  workers.clear();

  size_t passed = 0, failed = 0;
  std::map<std::string, int> kinds;
  std::string reports;
  std::cout << "\n";
  std::vector<JobResult> results;
  for (uint32_t j = 0; j < jobs.size(); ++j) {
    const JobResult& r = results.emplace_back(
        deserialize(readFile(o.workdir + "/results/" + std::to_string(j))));
    passed += r.states - std::min(r.states, r.failures);
    failed += r.failures;
    for (const auto& [kind, n] : r.kinds) kinds[kind] += n;
    reports += r.report;
  }
  for (const std::string& fs : o.fsTypes) {
    std::printf("%s\n  %-28s %8s %13s %9s %8s\n", fs.c_str(), "action", "flushes",
                "crash states", "failures", "seconds");
    for (uint32_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].fs != fs) continue;
      const JobResult& r = results[j];
      std::string name = all[jobs[j].action].name +
                         (jobs[j].mountedSeconds ? " +" + std::to_string(jobs[j].mountedSeconds) + "s mounted" : "");
      std::printf("  %-28s %8zu %13zu %9zu %8.1f\n", name.c_str(), r.flushes, r.states,
                  r.failures, r.seconds);
    }
  }
  if (!reports.empty()) std::cout << "\nFailing crash states (listing and link texts):\n" << reports;
  if (!kinds.empty()) {
    static const std::map<std::string, std::string> meaning = {
        {"not-bootable", "init, the slots or the record in no state the device boots from"},
        {"lost-success", "a reported success missing once the disk holds what it had flushed then"},
        {"status-fails", "-status fails or names another slot than the link"},
        {"rerun-fails", "running the action again ends with another status"},
        {"rerun-unfinished", "running the action again does not reach its final state"},
        {"does-not-mount", "the file system does not mount"},
        {"checker", "the file system's checker finds faults"},
        {"harness-fault", "the sweep itself could not go on"}};
    std::cout << "\nFailures by kind (a crash state may show several):\n";
    for (const auto& [kind, n] : kinds)
      std::printf("  %5d  %-17s %s\n", n, kind.c_str(),
                  meaning.contains(kind) ? meaning.at(kind).c_str() : "");
  }
  std::printf("\nwall time %.1f s\n", now() - started);
  std::printf("%zu passed, %zu failed\n", passed, failed);
  std::fflush(stdout);
  if (workerFailed) return 1;
  if (!o.expected.empty()) {
    // A control: the sweep must find each expected kind of fault, and
    // nothing may have kept it from looking.
    bool ok = !kinds.contains("harness-fault");
    for (const std::string& kind : o.expected) ok = ok && kinds.contains(kind);
    std::cout << (ok ? "control passed: the sweep finds "
                     : "control FAILED: the sweep does not find ")
              << "every expected kind of fault (";
    for (size_t i = 0; i < o.expected.size(); ++i) std::cout << (i ? ", " : "") << o.expected[i];
    std::cout << ")\n";
    return ok ? 0 : 1;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) {
  powercut::Options options;
  try {
    if (!powercut::parseOptions(argc, argv, options)) {
      std::cerr << powercut::usage();
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << powercut::usage();
    return 2;
  }
  return powercut::sweep(options);
}
