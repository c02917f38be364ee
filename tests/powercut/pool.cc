// SPDX-License-Identifier: GPL-2.0-or-later
#include "powercut/pool.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace powercut {
namespace {

// Shares numbered jobs among forked processes through one pipe. runPool forks the workers, writes
// the job numbers and closes its end; a worker's read then returns 0 and it exits. The pids are
// global because the signal handler, which gets no context, must reach them.
std::vector<pid_t> workers;

void stopWorkers(int) {
  for (pid_t pid : workers) kill(pid, SIGKILL);
  _exit(130);
}

[[noreturn]] void workerMain(int index, int jobPipe,
                             const std::function<void(int)>& start,
                             const std::function<void(size_t)>& run) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Fork copies the parent's handler and the pids of workers started earlier; without the reset, a
  // signalled worker would kill its siblings.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (unshare(CLONE_NEWNS) != 0) {
    perror("unshare");
    _exit(1);
  }
  start(index);
  uint32_t next = 0;
  while (read(jobPipe, &next, sizeof next) == sizeof next) run(next);
  _exit(0);
}

}  // namespace

bool runPool(int count, size_t jobs, const std::function<void(int)>& start,
             const std::function<void(size_t)>& run) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  signal(SIGINT, stopWorkers);
  signal(SIGTERM, stopWorkers);
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // A write end left open here would keep the workers' reads from ever seeing the end of the
      // jobs.
      close(pipeFds[1]);
      workerMain(i, pipeFds[0], start, run);
    }
    if (pid > 0) workers.push_back(pid);
    failed = failed || pid < 0;
  }
  close(pipeFds[0]);
  // Each job number is one write of a few bytes, which a pipe keeps whole.
  for (uint32_t j = 0; j < jobs; ++j)
    if (write(pipeFds[1], &j, sizeof j) != sizeof j) break;
  close(pipeFds[1]);
  for (pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  workers.clear();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  return !failed;
}

}  // namespace powercut
