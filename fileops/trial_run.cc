// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/trial_run.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>

#include "base/sys.h"

namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGCHLD for the life of a trial so that the child's end can be
// awaited with a timeout, and restores the caller's mask and disposition.
class ChildSignalGuard {
 public:
  ChildSignalGuard() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An inherited "ignore" would make the kernel reap the child for us.
    sigaction(SIGCHLD, &dfl, &oldAction_);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &oldMask_);
  }
  ~ChildSignalGuard() {
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGCHLD, &oldAction_, nullptr);
  }
  ChildSignalGuard(const ChildSignalGuard&) = delete;
  ChildSignalGuard& operator=(const ChildSignalGuard&) = delete;
  const sigset_t& callerMask() const { return oldMask_; }

 private:
  struct sigaction oldAction_ {};
  sigset_t oldMask_{};
};

// In the child between fork and exec: everything from descriptor 3 up is
// marked close-on-exec, so the candidate also misses any descriptor the tool
// itself inherited without that flag.
void hideInheritedDescriptors() {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void execCandidate(const std::string& path, char* const argv[],
                                int devNull, const sigset_t& mask,
                                int report) {
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  int err = 0;
  if (devNull == STDIN_FILENO
          ? fcntl(STDIN_FILENO, F_SETFD, 0) != 0
          : dup2(devNull, STDIN_FILENO) < 0) {
    err = errno;
  } else {
    hideInheritedDescriptors();
    // execve, unlike execvp, never searches the command path nor hands a
    // file the kernel refuses to a shell.
    execve(path.c_str(), argv, environ);
    err = errno;
  }
  (void)!write(report, &err, sizeof err);
  _exit(127);
}

// Starts the candidate. A failed exec comes back through a close-on-exec
// pipe, so it is reported as the exec's own error even where the child's
// exit status could not tell it apart (as under an emulator).
Result<pid_t> startTrial(const std::string& path, const sigset_t& childMask) {
  auto devNull = openPath("/dev/null", O_RDONLY);
  if (!devNull.ok()) return devNull.error();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return pathError("fork/exec", path, errno);
  FileDescriptor reportRead(report[0]);
  FileDescriptor reportWrite(report[1]);

  std::string program = path;
  std::string trialArg = "-version";
  char* argv[] = {program.data(), trialArg.data(), nullptr};
  pid_t pid = fork();
  if (pid < 0) return pathError("fork/exec", path, errno);
  if (pid == 0)
    execCandidate(path, argv, devNull.value().get(), childMask,
                  reportWrite.get());
  reportWrite.close();

  int err = 0;
  ssize_t n = readSome(reportRead.get(), &err, sizeof err);
  if (n == 0) return pid;  // the pipe closed on a successful exec
  if (n != sizeof err) {
    // Unknown whether the exec happened: make sure no candidate runs on.
    err = n < 0 ? errno : EIO;
    kill(pid, SIGKILL);
  }
  int status = 0;
  retryOnEintr([&] { return waitpid(pid, &status, 0); });
  return pathError("fork/exec", path, err);
}

// Waits for PID until DEADLINE; past it the child is killed and reaped.
// Returns the child's wait status.
Result<int> awaitChild(pid_t pid, Clock::time_point deadline) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) {
      // The SIGCHLD that woke us may already be consumed: ask again now
      // rather than wait for another.
      if (errno == EINTR) continue;
      return errorf("wait: " + errnoText(errno));
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      kill(pid, SIGKILL);
      if (retryOnEintr([&] { return waitpid(pid, &status, 0); }) < 0)
        return errorf("wait: " + errnoText(errno));
      return status;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    timespec wait{static_cast<time_t>(secs.count()),
                  static_cast<long>(nanos.count())};
    (void)sigtimedwait(&chld, nullptr, &wait);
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

Status verifyBinary(const std::string& path) {
  const auto deadline = Clock::now() + verifyTimeout;
  ChildSignalGuard guard;
  auto pid = startTrial(path, guard.callerMask());
  if (!pid.ok()) return pid.error();
  auto waited = awaitChild(pid.value(), deadline);
  if (!waited.ok()) return waited.error();
  int status = waited.value();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (Clock::now() >= deadline)
    return errorf("verification timeout (" +
                  std::to_string(verifyTimeout.count()) + "s)");
  return errorf(describeEnd(status));
}
