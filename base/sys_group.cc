// SPDX-License-Identifier: GPL-2.0-or-later
// The process-tree part of the system-call layer: a program in a process
// group of its own, a subreaper that inherits what leaves the group, and
// what /proc tells about processes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/sys.h"
#include "base/sys_internal.h"
#include "base/text.h"

namespace {

// The child's side of startInOwnGroup, between fork and exec: nothing here
// allocates.
[[noreturn]] void execInGroup(const char* path, char* const argv[], char* const envp[],
                              int output, const char* cgroupProcs, int report) {
  int err = 0;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) err = errno;
  if (err == 0 && cgroupProcs[0] != '\0') {
    // Best effort: the group alone still ends the program.
    const int procs = ::open(cgroupProcs, O_WRONLY | O_CLOEXEC);
    if (procs >= 0) {
      (void)!::write(procs, "0", 1);
      ::close(procs);
    }
  }
  const int input = err == 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (err == 0 && input < 0) err = errno;
  if (err == 0 && (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
                   ::dup2(output, STDERR_FILENO) < 0))
    err = errno;
  if (err == 0 && ::chdir("/") != 0) err = errno;
  if (err == 0) {
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The fields of /proc/PID/stat after the command name, which may hold
// spaces and parentheses of its own: field 3 comes first.
Result<std::vector<std::string>> statFields(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto content = readWholeFile(path, 4096);
  if (!content.ok()) return content.error();
  const size_t close = content.value().rfind(')');
  if (close == std::string::npos || close + 2 > content.value().size())
    return pathError("read", path, EINVAL);
  std::vector<std::string> fields;
  for (std::string_view w : splitWords(std::string_view(content.value()).substr(close + 2)))
    fields.emplace_back(w);
  return fields;
}

std::optional<int64_t> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return osError("pipe", errno);
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

Result<pid_t> startInOwnGroup(const GroupStart& start) {
  std::vector<char*> argv = pointers(start.argv);
  std::vector<char*> envp = pointers(start.env);
  auto report = makePipe();
  if (!report.ok()) return pathError("fork/exec", start.path, report.error().code);
  const pid_t pid = ::fork();
  if (pid < 0) return pathError("fork/exec", start.path, errno);
  if (pid == 0)
    execInGroup(start.path.c_str(), argv.data(), envp.data(), start.output,
                start.cgroupProcs.c_str(), report.value().write.get());
  // Also from here, so that a kill of the group cannot come before the
  // child has made it.
  (void)::setpgid(pid, pid);
  report.value().write.close();
  int err = 0;
  const ssize_t n =
      retryOnEintr([&] { return ::read(report.value().read.get(), &err, sizeof err); });
  if (n == 0) return pid;
  if (n != sizeof err) {
    err = n < 0 ? errno : EIO;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  return pathError("fork/exec", start.path, err);
}

Result<bool> awaitReadable(int fd, std::chrono::nanoseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, ms)));
  if (r < 0) {
    if (errno == EINTR) return false;
    return osError("poll", errno);
  }
  return r > 0;
}

void killGroup(pid_t group) {
  if (group > 0) ::kill(-group, SIGKILL);
}

void killProcess(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

Status becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return osError("prctl PR_SET_CHILD_SUBREAPER", errno);
  return success();
}

Result<std::optional<std::pair<pid_t, int>>> reapAnyChild() {
  int status = 0;
  const pid_t r = retryOnEintr([&] { return ::waitpid(-1, &status, WNOHANG); });
  if (r < 0) return osError("wait", errno);
  if (r == 0) return std::optional<std::pair<pid_t, int>>();
  return std::optional<std::pair<pid_t, int>>(std::pair{r, status});
}

Result<std::vector<pid_t>> childrenOf(pid_t parent) {
  auto names = listDirectory("/proc");
  if (!names.ok()) return names.error();
  std::vector<pid_t> children;
  for (const std::string& name : names.value()) {
    const auto number = decimal(name);
    if (!number) continue;
    const pid_t pid = static_cast<pid_t>(*number);
    auto fields = statFields(pid);
    // Field 4, the parent; a process that ended meanwhile is no child.
    if (fields.ok() && fields.value().size() > 1 && fields.value()[1] == std::to_string(parent))
      children.push_back(pid);
  }
  return children;
}

pid_t ownProcessId() { return ::getpid(); }

Result<int64_t> processStartTicks(pid_t pid) {
  auto fields = statFields(pid);
  if (!fields.ok()) return fields.error();
  // Field 22, the start time, is the 20th after the command name.
  if (fields.value().size() < 20)
    return pathError("read", "/proc/" + std::to_string(pid) + "/stat", EINVAL);
  auto ticks = decimal(fields.value()[19]);
  if (!ticks) return pathError("read", "/proc/" + std::to_string(pid) + "/stat", EINVAL);
  return *ticks;
}

int64_t clockTicksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

Result<bool> tryLockFile(int fd, std::string_view path) {
  if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return pathError("lock", path, errno);
}
