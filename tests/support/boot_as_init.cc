// SPDX-License-Identifier: GPL-2.0-or-later
// boot_as_init ROOT [--init PATH] [ARG...]: starts ROOT/usr/sbin/slotflip-guard
// (or PATH, as with the kernel's init=) as process 1 of a new PID namespace,
// chrooted into ROOT, the way the kernel starts init, and exits with its
// status (128 + the signal when one ended it). The device ends when
// boot_as_init does, killed or not.
//
// The guard writes the kernel's panic setting and may ask for a reboot. In
// a child PID namespace a reboot only ends the namespace's process 1 (with
// SIGHUP for a restart); the panic setting is covered by the file ROOT.panic,
// bound over ROOT/proc/sys/kernel/panic, the rest of ROOT/proc/sys is
// read-only, and the guard is started only once that cover is proven in
// place.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "boot_as_init: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(125);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

[[noreturn]] void becomeInit(const std::string& root, const std::string& init,
                             std::vector<char*> argv) {
  // A device whose boot_as_init is gone ends with it, and takes every process
  // of its namespace along, however the test that started it ended.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("set the parent death signal");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("make mounts private");
  const std::string proc = root + "/proc";
  if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail("mount proc on " + proc);
  // Everything else of /proc/sys is the machine's (or, for a device in a
  // network namespace of its own, that namespace's): read-only.
  const std::string sys = proc + "/sys";
  if (mount(sys.c_str(), sys.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, sys.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    fail("make " + sys + " read-only");
  const std::string panic = proc + "/sys/kernel/panic", cover = root + ".panic";
  if (mount(cover.c_str(), panic.c_str(), nullptr, MS_BIND, nullptr) != 0)
    fail("bind " + cover + " over " + panic);
  if (!sameFile(panic, cover)) {
    errno = EXDEV;
    fail("the machine's panic setting is not covered");
  }
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) fail("chroot " + root);
  argv.insert(argv.begin(), const_cast<char*>(init.c_str()));
  argv.push_back(nullptr);
  execve(argv[0], argv.data(), environ);
  fail("exec " + init);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: boot_as_init ROOT [--init PATH] [ARG...]\n");
    return 2;
  }
  const std::string root = argv[1];
  std::string init = "/usr/sbin/slotflip-guard";
  int first = 2;
  if (argc >= 4 && std::string(argv[2]) == "--init") {
    init = argv[3];
    first = 4;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) fail("unshare");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) becomeInit(root, init, std::vector<char*>(argv + first, argv + argc));
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) fail("wait");
  // Every child this process makes from now on would land in the namespace
  // that has just ended, where no process can start; so nothing that runs at
  // exit (the leak checker of a sanitized build forks one) may run.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
