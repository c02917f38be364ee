#include "fileops/trial_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

Result<pid_t> startTrial(const std::string& path, const sigset_t& childMask) {
  auto devNull = openPath("/dev/null", O_RDONLY);
  if (!devNull.ok()) return devNull.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull.value().get(),
                                   STDIN_FILENO);
  // The tool's own descriptors are close-on-exec; this also keeps from the
  // candidate any descriptor the tool itself inherited without that flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &childMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string program = path;
  std::string trialArg = "-version";
  char* argv[] = {program.data(), trialArg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn, unlike execvp, never searches the command path nor hands a
  // file the kernel refuses to a shell.
  int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return pathError("fork/exec", path, err);
  return pid;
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
