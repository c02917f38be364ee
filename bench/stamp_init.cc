// SPDX-License-Identifier: GPL-2.0-or-later
// The init the guard benchmark boots: on its first instruction it takes the
// monotonic clock and its own peak resident memory, which the kernel carries
// over from the program it replaced (the guard, when the guard started it),
// prints "NS MAXRSS_KB" and exits. With -version it only exits 0.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (argc > 1 && std::strcmp(argv[1], "-version") == 0) return 0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char line[64];
  int n = std::snprintf(line, sizeof line, "%lld %ld\n",
                        now.tv_sec * 1000000000LL + now.tv_nsec, usage.ru_maxrss);
  return write(STDOUT_FILENO, line, static_cast<size_t>(n)) == n ? 0 : 1;
}
