// SPDX-License-Identifier: GPL-2.0-or-later
// The process half of the system-call layer: starting a program, waiting
// for it with a time limit, and ending it.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "base/sys.h"
#include "base/sys_internal.h"

namespace {

// In the child between fork and exec: everything from descriptor 3 up is
// marked close-on-exec, so the program also misses any descriptor the tool
// itself inherited without that flag.
void hideInheritedDescriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The child's side of startProcess, between fork and exec.
[[noreturn]] void execInChild(const char* path, char* const argv[], int input,
                              const sigset_t& mask, int report) {
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  int err = 0;
  if (input == STDIN_FILENO ? ::fcntl(STDIN_FILENO, F_SETFD, 0) != 0
                            : ::dup2(input, STDIN_FILENO) < 0) {
    err = errno;
  } else {
    hideInheritedDescriptors();
    // execve, unlike execvp, never searches the command path nor hands a
    // file the kernel refuses to a shell.
    ::execve(path, argv, environ);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

Error waitError(int err) { return osError("wait", err); }

}  // namespace

ChildSignalBlock::ChildSignalBlock() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // An inherited "ignore" would make the kernel reap the child for us.
  ::sigaction(SIGCHLD, &dfl, &oldAction_);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &oldMask_);
}

ChildSignalBlock::~ChildSignalBlock() {
  ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  ::sigaction(SIGCHLD, &oldAction_, nullptr);
}

// A failed exec comes back through a close-on-exec pipe, so it is reported
// as the exec's own error even where the child's exit status could not tell
// it apart (as under an emulator).
Result<pid_t> startProcess(const std::string& path,
                           const std::vector<std::string>& argv, int input,
                           const sigset_t& mask) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return pathError("fork/exec", path, errno);
  FileDescriptor reportRead(report[0]);
  FileDescriptor reportWrite(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return pathError("fork/exec", path, errno);
  if (pid == 0)
    execInChild(path.c_str(), args.data(), input, mask, reportWrite.get());
  reportWrite.close();

  int err = 0;
  ssize_t n =
      retryOnEintr([&] { return ::read(reportRead.get(), &err, sizeof err); });
  if (n == 0) return pid;  // the pipe closed on a successful exec
  if (n != sizeof err) {
    // Unknown whether the exec happened: make sure no program runs on.
    err = n < 0 ? errno : EIO;
    killChild(pid);
  }
  int status = 0;
  retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  return pathError("fork/exec", path, err);
}

Result<std::optional<int>> pollChild(pid_t pid) {
  int status = 0;
  pid_t r = retryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (r < 0) return waitError(errno);
  if (r == pid) return std::optional<int>(status);
  return std::optional<int>();
}

Result<int> waitChild(pid_t pid) {
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
    return waitError(errno);
  return status;
}

void killChild(pid_t pid) { ::kill(pid, SIGKILL); }

void awaitChildSignal(std::chrono::nanoseconds limit) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec wait{static_cast<time_t>(secs.count()),
                static_cast<long>((limit - secs).count())};
  (void)::sigtimedwait(&chld, nullptr, &wait);
}

Result<pid_t> forkProcess() {
  pid_t pid = ::fork();
  if (pid < 0) return osError("fork", errno);
  return pid;
}

void startSession() { (void)::setsid(); }

bool isProcessOne() { return ::getpid() == 1; }

void exitProcess(int status) { ::_exit(status); }

Error replaceProcess(const std::string& path,
                     const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
  std::vector<char*> args, vars;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& var : env) vars.push_back(const_cast<char*>(var.c_str()));
  vars.push_back(nullptr);
  ::execve(path.c_str(), args.data(), vars.data());
  return pathError("exec", path, errno);
}

void sleepFor(std::chrono::nanoseconds duration) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec left{static_cast<time_t>(secs.count()),
                static_cast<long>((duration - secs).count())};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void catchFaultSignals(const std::vector<int>& signals, void (*handler)(int),
                       void* stack, size_t stackSize) {
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = stackSize;
  (void)::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) ::sigaction(signal, &action, nullptr);
}

void writeRecordSafely(const char* path, const char* text, size_t length) noexcept {
  int fd = retryOnEintr([&] { return ::open(path, O_WRONLY | O_CLOEXEC); });
  if (fd < 0) {
    (void)!::write(STDERR_FILENO, text, length);
    return;
  }
  (void)!::write(fd, text, length);
  ::close(fd);
}

void unblockSignalsSafely() noexcept {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void execSafely(const char* path, char* const argv[], char* const envp[]) noexcept {
  ::execve(path, argv, envp);
}

void waitForeverSafely() noexcept {
  for (;;) ::pause();
}
