// SPDX-License-Identifier: GPL-2.0-or-later
// What slotflip-guard adds to a confirmed boot:
//   guard_boot ROOT ROUNDS [STATE]
// ROOT is a device root whose live link names a confirmed slot holding
// stamp_init. Each round starts, as process 1 of a new PID namespace chrooted
// into ROOT, the guard, a program that only execs the link
// (/usr/sbin/exec-link), and the live link itself, and takes the time from
// just before the exec to the init's first instruction, and the init's peak
// resident memory (which includes that of what it replaced). Prints one line
// per start: "guard|exec|plain NS MAXRSS_KB".
// With STATE, a guard state whose confirmed build is the slot's under an
// older identity (as after a copy), each round puts STATE in place and
// starts the guard alone: the boot that reads the slot whole and records
// its new identity. Prints "reidentify NS MAXRSS_KB" per round.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// One boot of PROGRAM; false when it did not report. A PID namespace ends
// with its process 1, so each boot gets a new one, from a process of its own.
bool bootOnce(const std::string& root, const char* program, long long& ns, long& rss) {
  int out[2], startedPipe[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(startedPipe, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(125);
    pid_t init = fork();
    if (init == 0) {
      dup2(out[1], STDOUT_FILENO);
      if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(126);
      const long long started = monotonicNs();
      (void)!write(startedPipe[1], &started, sizeof started);
      char* argv[] = {const_cast<char*>(program), nullptr};
      char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
      execve(program, argv, env);
      _exit(127);
    }
    int status = 0;
    waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(out[1]);
  close(startedPipe[1]);
  long long started = 0;
  const bool ok = read(startedPipe[0], &started, sizeof started) == sizeof started;
  close(startedPipe[0]);
  char buf[128] = {};
  const ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long stamped = 0;
  if (!ok || n <= 0 || std::sscanf(buf, "%lld %ld", &stamped, &rss) != 2) return false;
  ns = stamped - started;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Copies the file at FROM over TO.
bool copyFile(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = in ? std::fopen(to.c_str(), "wb") : nullptr;
  char buf[4096];
  size_t n = 0;
  bool ok = in && out;
  while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
  if (in) std::fclose(in);
  if (out && std::fclose(out) != 0) ok = false;
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: guard_boot ROOT ROUNDS [STATE]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int rounds = std::atoi(argv[2]);
  if (argc == 4) {
    for (int i = 0; i < rounds; ++i) {
      long long ns = 0;
      long rss = 0;
      if (!copyFile(argv[3], root + "/usr/orvanta/boot/guard.state") ||
          !bootOnce(root, "/usr/sbin/slotflip-guard", ns, rss)) {
        std::fprintf(stderr, "guard_boot: a re-identification boot did not report\n");
        return 1;
      }
      std::printf("reidentify %lld %ld\n", ns, rss);
    }
    return 0;
  }
  for (int i = 0; i < rounds; ++i) {
    for (const char* program :
         {"/usr/sbin/slotflip-guard", "/usr/sbin/exec-link", "/usr/orvanta/boot/init"}) {
      long long ns = 0;
      long rss = 0;
      if (!bootOnce(root, program, ns, rss)) {
        std::fprintf(stderr, "guard_boot: a boot of %s did not report\n", program);
        return 1;
      }
      const std::string name = program;
      std::printf("%s %lld %ld\n",
                  name.ends_with("guard") ? "guard" : name.ends_with("link") ? "exec" : "plain",
                  ns, rss);
    }
  }
  return 0;
}
