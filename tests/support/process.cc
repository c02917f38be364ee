// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace support {
namespace {

// The steps a child takes before exec, named in a start failure.
enum StartStep { openNull, redirect, changeDir, dropGroups, setGid, setUid, exec };
constexpr const char* kStepNames[] = {"open /dev/null", "dup2",      "chdir",
                                      "setgroups",      "setresgid", "setresuid",
                                      "exec"};

// What a child that never reached its program sends back before exiting.
struct StartFailure {
  StartStep step;
  int err;
};

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

bool openPipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.readEnd = fds[0];
  pipe.writeEnd = fds[1];
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int outFd;
  int errFd;
  int reportFd;
  bool unprivileged;
  pid_t parent;
};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void startChild(const ChildSetup& setup) {
  auto fail = [&](StartStep step) {
    StartFailure failure{step, errno};
    ssize_t ignored = write(setup.reportFd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  };
  setpgid(0, 0);  // lets a timeout kill the program and anything it started
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);

  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) fail(openNull);
  if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(setup.outFd, STDOUT_FILENO) < 0 ||
      dup2(setup.errFd, STDERR_FILENO) < 0) {
    fail(redirect);
  }
  if (chdir(setup.cwd) != 0) fail(changeDir);
  if (setup.unprivileged) {
    if (setgroups(0, nullptr) != 0) fail(dropGroups);
    if (setresgid(kNobody, kNobody, kNobody) != 0) fail(setGid);
    if (setresuid(kNobody, kNobody, kNobody) != 0) fail(setUid);
  }
  // Set after the change of identity, which clears it; a parent that died
  // before it was set is no longer there to wait.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != setup.parent) _exit(127);
  execve(setup.path, setup.argv, setup.envp);
  fail(exec);
  _exit(127);
}

// Reads both pipes as data arrives, so a program that fills one pipe while
// we wait on the other cannot stall. Returns false on timeout.
bool drain(int outFd, int errFd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = (outFd >= 0) + (errFd >= 0);
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  return true;
}

// The wait status of PID once it has ended, or none if DEADLINE comes first.
// A descriptor of the process wakes the wait the moment it ends; where the
// kernel has none to give, the wait looks again at growing intervals.
std::optional<int> waitUntil(pid_t pid,
                             std::chrono::steady_clock::time_point deadline) {
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  std::chrono::microseconds pause{50};
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidFd >= 0) close(pidFd);
      return std::nullopt;
    }
    if (pidFd >= 0) {
      struct pollfd ended = {pidFd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(left.count()));
    } else {
      usleep(static_cast<useconds_t>(pause.count()));
      pause = std::min(pause * 2, std::chrono::microseconds{5000});
    }
  }
  if (pidFd >= 0) close(pidFd);
  return status;
}

// Opens FILE for appending as a run's output, or reports why not.
int openForAppending(const std::string& file, std::string& problem) {
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && problem.empty())
    problem = "open " + file + ": " + std::strerror(errno);
  return fd;
}

}  // namespace

std::vector<std::string> defaultEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC", "LC_ALL=C"};
}

void PrintTo(const RunResult& result, std::ostream* os) {
  *os << "{exit " << result.exitCode;
  if (!result.abnormal.empty()) *os << " (" << result.abnormal << ")";
  *os << ",\n out: " << ::testing::PrintToString(result.out)
      << ",\n err: " << ::testing::PrintToString(result.err) << "}";
}

RunResult runProgram(const std::string& path,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  std::vector<std::string> argvTexts{options.argv0.value_or(path)};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = options.env;
  std::vector<char*> argv = cStrings(argvTexts);
  std::vector<char*> envp = cStrings(envTexts);

  Pipe out, err, report;
  const bool toFiles = !options.outFile.empty();
  std::string problem;
  if (toFiles) {
    out.writeEnd = openForAppending(options.outFile, problem);
    err.writeEnd = openForAppending(options.errFile, problem);
  } else if (!openPipe(out) || (!options.mergeOutput && !openPipe(err))) {
    problem = std::string("pipe: ") + std::strerror(errno);
  }
  if (problem.empty() && !openPipe(report))
    problem = std::string("pipe: ") + std::strerror(errno);
  if (!problem.empty()) {
    result.abnormal = problem;
    closeFd(out.readEnd), closeFd(out.writeEnd);
    closeFd(err.readEnd), closeFd(err.writeEnd);
    closeFd(report.readEnd), closeFd(report.writeEnd);
    return result;
  }
  ChildSetup setup{path.c_str(),
                   argv.data(),
                   envp.data(),
                   options.cwd.c_str(),
                   out.writeEnd,
                   options.mergeOutput ? out.writeEnd : err.writeEnd,
                   report.writeEnd,
                   options.unprivileged,
                   getpid()};
  pid_t pid = fork();
  if (pid == 0) startChild(setup);
  int forkErr = errno;
  if (pid > 0) setpgid(pid, pid);  // the child does the same; whoever is first
  closeFd(out.writeEnd);
  closeFd(err.writeEnd);
  closeFd(report.writeEnd);
  if (pid < 0) {
    result.abnormal = std::string("fork: ") + std::strerror(forkErr);
    closeFd(out.readEnd), closeFd(err.readEnd), closeFd(report.readEnd);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Output written to files needs no reading: drain returns at once.
  bool finished = drain(out.readEnd, err.readEnd, result.out, result.err,
                        deadline);
  auto killGroup = [pid] {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it was killed before joining its group
  };
  if (!finished) killGroup();

  // The report pipe closes at exec, or carries why the child never got there.
  StartFailure failure{openNull, 0};
  ssize_t got;
  do {
    got = read(report.readEnd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  closeFd(out.readEnd), closeFd(err.readEnd), closeFd(report.readEnd);

  std::optional<int> ended;
  if (finished) ended = waitUntil(pid, deadline);
  if (!ended) {
    finished = false;
    killGroup();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended = status;
  }
  // Whatever the program started and left running goes with it.
  kill(-pid, SIGKILL);
  const int status = *ended;
  if (got == static_cast<ssize_t>(sizeof failure)) {
    result.abnormal = std::string("cannot start: ") +
                      kStepNames[failure.step] + ": " +
                      std::strerror(failure.err);
  } else if (!finished) {
    result.abnormal = "timed out";
  } else if (WIFSIGNALED(status)) {
    result.abnormal = "signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace support
