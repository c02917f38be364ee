// SPDX-License-Identifier: GPL-2.0-or-later
// Runs one command and reports its wall time and peak resident memory:
//   measure PROGRAM [ARG...]
// prints "WALL_NS MAXRSS_KB STATUS" on standard output, STATUS being the
// exit status (or 128 + signal). The command's input is the null device and
// its output is discarded.
//
// The benchmark links this helper statically and starts the command with
// posix_spawn: the kernel counts the memory a process held before its exec
// into that process's peak, so the parent of a measured command has to be
// smaller than any command it measures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measure PROGRAM [ARG...]\n");
    return 2;
  }
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    perror("open /dev/null");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);

  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[1], &actions, nullptr, argv + 1, environ);
  if (err != 0) {
    fprintf(stderr, "measure: cannot start %s\n", argv[1]);
    return 2;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL +
                 (end.tv_nsec - start.tv_nsec);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %ld %d\n", ns, usage.ru_maxrss, code);
  return 0;
}
