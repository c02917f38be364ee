// SPDX-License-Identifier: GPL-2.0-or-later
#include "powercut/recording_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "powercut/mounts.h"

namespace powercut {

// Runs the disk server as a child process and talks to it through its mount point. start() forks
// and executes it, then blocks on a pipe: a byte means ready, while end of file means the server
// went away first. stop() ends and reaps the child and can be called again, as pid_ is -1
// afterwards.
std::string RecordingDisk::start(const std::string& image) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return sysError("pipe");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent) _exit(127);
    close(ready[0]);
    // The pipe was made close-on-exec; the server must inherit this end.
    fcntl(ready[1], F_SETFD, 0);
    std::string fd = std::to_string(ready[1]);
    execl(server_.c_str(), server_.c_str(), mountPoint_.c_str(), image.c_str(),
          fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    return sysError("fork");
  }
  pid_ = pid;
  // The server writes one byte once it serves the mount.
  char byte = 0;
  ssize_t n = read(ready[0], &byte, 1);
  close(ready[0]);
  if (n != 1) {
    stop();
    return "the disk server did not start";
  }
  return "";
}

void RecordingDisk::stop() {
  if (pid_ < 0) return;
  // Unmounting ends the server's loop; a server that never mounted is
  // killed.
  if (umount2(mountPoint_.c_str(), 0) != 0) kill(pid_, SIGKILL);
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
    usleep(10000);
  // Still running after about 5 seconds (500 waits of 10 ms). A child already reaped gives -1
  // here, not 0.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string RecordingDisk::control(const std::string& command) {
  int fd = open((mountPoint_ + "/ctl").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return sysError("open ctl");
  std::string problem;
  if (write(fd, command.data(), command.size()) !=
      static_cast<ssize_t>(command.size())) {
    // Taken before pread, which could change errno.
    problem = sysError("disk server: " + command.substr(0, 40));
    char buf[512] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0)
      problem += " (" + std::string(buf, static_cast<size_t>(n) - 1) + ")";
  }
  close(fd);
  return problem;
}

}  // namespace powercut
