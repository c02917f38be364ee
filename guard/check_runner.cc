// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/check_runner.h"

#include <sys/wait.h>

#include <algorithm>

#include "base/sys.h"
#include "base/text.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Kind = TrialEnd::Kind;

// How long one look at a running check waits for output: short enough
// that its end is seen at once, long enough to cost nothing.
constexpr std::chrono::milliseconds lookInterval{50};
// A line of output in the kernel log; the kernel's records are 1 KiB.
constexpr size_t maxLoggedLine = 400;
// Rounds of killing what a check left, each a look at /proc: far more than
// the generations a tree can grow while each round kills one of them.
constexpr int killRounds = 200;
// Within the start period a failing check runs again at least this late,
// so that one that fails at once cannot spin.
constexpr seconds minimumStartPeriodInterval{1};

// A cgroup of one run's own, where cgroup v2 is mounted and the runner's
// cgroup takes one below it: killing it ends every process in it at once,
// whatever left the process group. The group and the subreaper do the
// same work without it.
class RunCgroup {
 public:
  RunCgroup() {
    auto own = readWholeFile("/proc/self/cgroup", 4096);
    if (!own.ok() || !own.value().starts_with("0::/")) return;
    std::string path(trimSpace(std::string_view(own.value()).substr(3)));
    if (path.find('\n') != std::string::npos) return;  // not v2 alone
    const std::string base = "/sys/fs/cgroup" + (path == "/" ? "" : path);
    if (!statPath(base + "/cgroup.kill").ok()) return;
    const std::string dir = base + "/slotflip-check." + std::to_string(ownProcessId());
    if (makeDirectory(dir, 0755).ok()) dir_ = dir;
  }
  ~RunCgroup() {
    if (dir_.empty()) return;
    // Empty only once the kernel has ended what it killed.
    for (int round = 0; round < 200 && !removePath(dir_).ok(); ++round)
      sleepFor(std::chrono::milliseconds(5));
  }
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  std::string procs() const { return dir_.empty() ? "" : dir_ + "/cgroup.procs"; }
  void kill() const {
    if (!dir_.empty()) (void)writeWholeFile(dir_ + "/cgroup.kill", "1", 0644);
  }

 private:
  std::string dir_;
};

// Reads what a run prints and logs it, line by line.
class OutputLines {
 public:
  OutputLines(const std::string& name, const RunnerOutput& out) : name_(name), out_(out) {}

  void add(std::string_view bytes) {
    pending_ += bytes;
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      line(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
    }
    // A line that never ends still counts, in pieces.
    if (pending_.size() > 4096) {
      line(pending_);
      pending_.clear();
    }
  }

  void finish() {
    if (!pending_.empty()) line(pending_);
    pending_.clear();
    if (lines_ > out_.maxLines)
      out_.log(LogLevel::notice, name_ + ": " + std::to_string(lines_ - out_.maxLines) +
                                     " more lines not logged");
  }

  const std::string& firstLine() const { return first_; }

 private:
  void line(std::string_view text) {
    if (lines_ == 0) first_ = printableLine(text, maxFirstLine);
    if (++lines_ <= out_.maxLines)
      out_.log(LogLevel::notice, name_ + ": " + printableLine(text, maxLoggedLine));
  }

  std::string name_;
  const RunnerOutput& out_;
  std::string pending_, first_;
  int lines_ = 0;
};

// Ends what is left of a run: its group, then each child the runner has
// (what left the group comes to it, as the subreaper), until none is
// left. How many there were.
int killTree(pid_t group, const RunCgroup& cgroup) {
  cgroup.kill();
  killGroup(group);
  int killed = 0;
  for (int round = 0; round < killRounds; ++round) {
    for (int reaped = 0; reaped < 10000; ++reaped) {
      auto ended = reapAnyChild();
      if (!ended.ok()) return killed;  // ECHILD: none is left
      if (!ended.value()) break;
    }
    auto children = childrenOf(ownProcessId());
    if (!children.ok()) return killed;
    for (pid_t child : children.value()) {
      killGroup(child);
      killProcess(child);
      ++killed;
    }
    sleepFor(std::chrono::milliseconds(5));
  }
  return killed;
}

struct RunEnd {
  bool passed = false;
  TrialEnd end;
};

RunEnd endOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {true, {}};
    return {false, {0, Kind::exit, WEXITSTATUS(status), "", ""}};
  }
  return {false, {0, Kind::signal, WTERMSIG(status), "", ""}};
}

RunEnd runOnce(const CheckJob& job, const RunnerClock& clock, const RunnerOutput& out) {
  auto pipe = makePipe();
  if (!pipe.ok()) return {false, {0, Kind::unstarted, 0, "", pipe.error().message}};
  const RunCgroup cgroup;
  GroupStart start{job.path, {job.path}, job.env, pipe.value().write.get(), cgroup.procs()};
  auto pid = startInOwnGroup(start);
  pipe.value().write.close();
  if (!pid.ok()) return {false, {0, Kind::unstarted, 0, "", pid.error().message}};

  const nanoseconds begun = sinceBoot();
  nanoseconds limit = begun + job.limits.timeout;
  const bool deadlineFirst = clock.deadline && *clock.deadline <= limit;
  if (deadlineFirst) limit = *clock.deadline;

  OutputLines lines(job.logName, out);
  std::optional<int> status;
  bool open = true;
  bool overdue = false;
  // Its output ends a moment before it can be reaped: short naps first.
  nanoseconds nap = std::chrono::milliseconds(1);
  // Bounded by the limit: each round waits until it or less.
  while (open || !status) {
    const nanoseconds now = sinceBoot();
    if (now >= limit) {
      overdue = !status;
      break;
    }
    if (open) {
      auto readable = awaitReadable(pipe.value().read.get(), std::min<nanoseconds>(limit - now, lookInterval));
      if (readable.ok() && readable.value()) {
        char buf[4096];
        auto n = readSome(pipe.value().read.get(), buf, sizeof buf, "a check's output");
        if (!n.ok() || n.value() == 0)
          open = false;
        else
          lines.add(std::string_view(buf, n.value()));
      }
    } else {
      sleepFor(std::min<nanoseconds>(limit - now, nap));
      nap = std::min<nanoseconds>(nap * 2, lookInterval);
    }
    if (!status) {
      auto ended = pollChild(pid.value());
      if (!ended.ok()) break;
      status = ended.value();
    }
    // Ended, but something it started still holds the output open.
    if (status && open) {
      const int left = killTree(pid.value(), cgroup);
      if (left > 0)
        out.log(LogLevel::warning, job.logName + ": left " + std::to_string(left) +
                                       (left == 1 ? " process" : " processes") +
                                       " running; killed");
    }
  }
  if (!status) {
    cgroup.kill();
    killGroup(pid.value());
    auto waited = waitChild(pid.value());
    if (waited.ok()) status = waited.value();
  }
  (void)killTree(pid.value(), cgroup);
  lines.finish();

  RunEnd end;
  if (overdue) {
    end = {false, {0, deadlineFirst ? Kind::deadline : Kind::timeout,
                   deadlineFirst ? clock.deadlineAfter.count() : job.limits.timeout.count(), "",
                   ""}};
  } else {
    end = status ? endOf(*status) : RunEnd{false, {0, Kind::unstarted, 0, "", "lost"}};
  }
  end.end.check = job.name;
  if (end.end.kind != Kind::unstarted) end.end.line = lines.firstLine();
  return end;
}

}  // namespace

void prepareRunner(const RunnerOutput& out) {
  if (Status reaper = becomeChildSubreaper(); !reaper.ok())
    out.log(LogLevel::warning, "what a check leaves may run on: " + reaper.error().message);
}

CheckOutcome runCheck(const CheckJob& job, const RunnerClock& clock, const RunnerOutput& out) {
  CheckOutcome outcome;
  int retriesLeft = job.limits.retries;
  // Bounded: every round runs the check once, and the rounds that use no
  // retry lie within the start period, at least a second apart.
  for (;;) {
    RunEnd run = runOnce(job, clock, out);
    ++outcome.runs;
    if (run.passed) {
      outcome.passed = true;
      return outcome;
    }
    outcome.end = run.end;
    if (run.end.kind == Kind::deadline) return outcome;
    const nanoseconds now = sinceBoot();
    const bool starting = now < clock.buildStarted + job.limits.startPeriod;
    if (!starting && retriesLeft == 0) return outcome;
    seconds wait = job.limits.interval;
    if (starting) wait = std::max(wait, minimumStartPeriodInterval);
    else --retriesLeft;
    if (clock.deadline && now + wait >= *clock.deadline) return outcome;
    out.log(LogLevel::notice, job.logName + " failed: " + describeEnd(run.end) + "; " +
                                  (starting ? "within its start period, " : "") +
                                  "trying again in " + std::to_string(wait.count()) + " s");
    sleepFor(wait);
  }
}

std::chrono::seconds worstCase(const CheckLimits& limits, seconds from) {
  const seconds run = limits.timeout;
  const seconds wait = limits.interval;
  seconds t = from;
  // Runs within the start period use no retry.
  const seconds startWait = std::max(wait, minimumStartPeriodInterval);
  for (int i = 0; i < 100000 && t < limits.startPeriod; ++i) t += run + startWait;
  return t + run * (limits.retries + 1) + wait * limits.retries;
}
