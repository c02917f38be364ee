// SPDX-License-Identifier: GPL-2.0-or-later
// Loop devices, mounts and the file systems' tools for the power-cut sweep.
#include "powercut/mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace powercut {
namespace {

// Attaches image files to loop devices, mounts them, and runs the tools that create and check
// their file systems. Most functions return an empty string on success and otherwise a message for
// the caller to report. A LoopDevice keeps its device through one open descriptor: attach stores
// it, release closes it, and waitDetached then polls until the kernel has let the image go. Steps
// that can fail for a passing reason are retried a bounded number of times with pause.
void pause(long micros) {
  timespec ts{micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

LoopDevice::~LoopDevice() { release(); }

std::string LoopDevice::attach(const std::string& file, bool readOnly) {
  int backing = open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (backing < 0) return sysError("open " + file);
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    close(backing);
    return sysError("open /dev/loop-control");
  }
  std::string problem;
  // Another user may take the same free device between the two calls.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      problem = sysError("LOOP_CTL_GET_FREE");
      break;
    }
    std::string path = "/dev/loop" + std::to_string(number);
    int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // The device node may not be there yet just after its number is handed out, so this waits 10
    // ms and asks again.
    if (fd < 0) {
      problem = sysError("open " + path);
      pause(10000);
      continue;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    // With autoclear the kernel detaches the device once its last user is gone, so fd_ must stay
    // open until a mount or another opener holds it.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name),
                  sizeof config.info.lo_file_name, "%s", file.c_str());
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      fd_ = fd;
      number_ = number;
      path_ = path;
      // Earlier attempts may have left a message, which would make this success read as a failure.
      problem.clear();
      break;
    }
    problem = sysError("LOOP_CONFIGURE " + path);
    close(fd);
    if (errno != EBUSY) break;
  }
  close(control);
  // The loop driver holds its own reference to the backing file, so the device keeps working after
  // this close.
  close(backing);
  return problem;
}

// Can be called repeatedly. number_ and path_ stay set because waitDetached still needs them
// afterwards.
void LoopDevice::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string LoopDevice::waitDetached() {
  release();
  if (number_ < 0) return "";
  const std::string sizePath =
      "/sys/block/loop" + std::to_string(number_) + "/size";
  // The first 100 polls take about 20 ms in all, for the usual quick detach; the other 2900
  // stretch the limit to roughly 29 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (support::kindOf(sizePath) == "missing" ||
        support::fileContent(sizePath) == "0\n") {
      // Makes a later call return at once. After a timeout the number is kept, so the wait can be
      // repeated.
      number_ = -1;
      return "";
    }
    pause(i < 100 ? 200 : 10000);
  }
  return path_ + " still attached";
}

std::string mountFs(const std::string& device, const std::string& dir,
                    const std::string& type) {
  if (mount(device.c_str(), dir.c_str(), type.c_str(), 0, nullptr) != 0)
    return sysError("mount " + type + " " + device + " on " + dir);
  return "";
}

// Without MS_REC, mounts below FROM do not appear under TO.
std::string bindMount(const std::string& from, const std::string& to) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return sysError("bind " + from + " to " + to);
  return "";
}

// Only a busy mount is retried, for about two seconds. No lazy flag is passed, so a mount still in
// use gives an error instead of being detached behind its users.
std::string unmount(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (umount2(dir.c_str(), 0) == 0) return "";
    if (errno != EBUSY) break;
    pause(20000);
  }
  return sysError("umount " + dir);
}

namespace {

// Empty when PROGRAM exits 0, else what it said.
std::string runTool(const std::string& program,
                    const std::vector<std::string>& args) {
  support::RunResult r = support::runProgram(program, args);
  if (r.exitCode == 0) return "";
  std::string text = program;
  for (const std::string& arg : args) text += " " + arg;
  return text + ": " +
         (r.abnormal.empty() ? "exit " + std::to_string(r.exitCode)
                             : r.abnormal) +
         "\n" + r.out + r.err;
}

}  // namespace

// Looks in fixed directories rather than PATH, which often lacks the sbin ones for ordinary users;
// the first executable match wins.
std::string toolPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The force flags let the tools accept a plain file or overwrite an older file system without
// asking.
std::string makeFs(const std::string& type, const std::string& image) {
  if (type == "ext4") return runTool(toolPath("mkfs.ext4"), {"-q", "-F", image});
  if (type == "xfs") return runTool(toolPath("mkfs.xfs"), {"-q", "-f", image});
  if (type == "btrfs")
    return runTool(toolPath("mkfs.btrfs"), {"-q", "-f", image});
  return "no mkfs for " + type;
}

// Each checker runs without repairing, so the image stays as it was found. For ext4, -f checks
// even a file system marked clean; for xfs_repair it says the target is a regular file.
std::string checkFs(const std::string& type, const std::string& image) {
  if (type == "ext4") return runTool(toolPath("fsck.ext4"), {"-fn", image});
  if (type == "xfs") return runTool(toolPath("xfs_repair"), {"-n", "-f", image});
  if (type == "btrfs")
    return runTool(toolPath("btrfs"), {"check", "--readonly", image});
  return "no checker for " + type;
}

}  // namespace powercut
