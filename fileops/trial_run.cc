// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/trial_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>

#include "base/sys.h"

namespace {

using Clock = std::chrono::steady_clock;

// The candidate's input is the null device: a trial must not wait on, or
// eat, whatever the tool's own input is.
Result<pid_t> startTrial(const std::string& path, const sigset_t& childMask) {
  auto devNull = openPath("/dev/null", O_RDONLY);
  if (!devNull.ok()) return devNull.error();
  return startProcess(path, {path, "-version"}, devNull.value().get(),
                      childMask);
}

// How a trial child ended: its wait status, and whether the kill at the
// deadline ended it. A child that ends on its own while the deadline passes
// keeps its own result.
struct ChildEnd {
  int status = 0;
  bool killedAtDeadline = false;
};

// Waits for PID until DEADLINE; past it the child is killed and reaped.
Result<ChildEnd> awaitChild(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    auto ended = pollChild(pid);
    if (!ended.ok()) return ended.error();
    if (ended.value()) return ChildEnd{*ended.value(), false};
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      killChild(pid);
      auto status = waitChild(pid);
      if (!status.ok()) return status.error();
      // The child may have ended by itself between the look and the kill.
      const int s = status.value();
      return ChildEnd{s, WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL};
    }
    awaitChildSignal(left);
  }
}

std::string describeEnd(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  std::string text = "signal: " + signalName(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

}  // namespace

std::string signalName(int sig) {
  static constexpr std::array<const char*, 32> names = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < names.size())
    return names[static_cast<size_t>(sig)];
  return "signal " + std::to_string(sig);
}

Status verifyBinaryWithin(const std::string& path,
                          std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  ChildSignalBlock childSignals;
  auto pid = startTrial(path, childSignals.callerMask());
  if (!pid.ok()) return pid.error();
  auto waited = awaitChild(pid.value(), deadline);
  if (!waited.ok()) return waited.error();
  const ChildEnd end = waited.value();
  if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) return success();
  if (end.killedAtDeadline)
    return errorf("verification timeout (" + std::to_string(limit.count()) +
                  "s)");
  return errorf(describeEnd(end.status));
}

Status verifyBinary(const std::string& path) {
  return verifyBinaryWithin(path, verifyTimeout);
}
