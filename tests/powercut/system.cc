// SPDX-License-Identifier: GPL-2.0-or-later
// Processes, loop devices, mounts and directory snapshots for the power-cut
// sweep.
#include "powercut/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace powercut {
namespace {

// Starts programs, attaches loop devices, mounts file systems and reads directories into values,
// mostly handing failures back as text, with an empty string for success. runProgram is the base
// for the file system tools: makeFs and checkFs find a binary with toolPath and pass it to
// runTool, which turns a failed run into a message. A disk is used in a fixed order: attach,
// mountFs, release, work, unmount, waitDetached. Since the loop device detaches at its last close,
// releasing it before the mount would lose it, and waiting before the unmount would time out.
void pause(long micros) {
  timespec ts{micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

// The pointers lead into the given strings, so the vector must stay alive and unchanged until
// execve has read them. The closing null is how execve finds the end of the array.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// waitDetached relies on this when the size file is gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string writeFile(const std::string& path, const std::string& data,
                      mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("create " + path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      close(fd);
      return sysError("write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for a file that exists, so it is set
  // again here: 0666 under umask 022 would otherwise give 0644.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) return sysError("close " + path);
  return "";
}

// The child runs in a process group of its own while the parent polls for its end, and exitCode
// stays -1 unless it exits normally. A setup step or execve that fails in the child shows up as
// plain exit code 127, with abnormal left empty.
Run runProgram(const RunRequest& request) {
  Run run;
  char outTemplate[] = "/tmp/powercut-out-XXXXXX";
  char errTemplate[] = "/tmp/powercut-err-XXXXXX";
  // Captured output goes through unlinked files on the work tmpfs or /tmp,
  // which cannot fill and stall the program the way a pipe can.
  int outFd = -1, errFd = -1;
  if (request.outPath.empty()) {
    outFd = mkostemp(outTemplate, O_CLOEXEC);
    errFd = mkostemp(errTemplate, O_CLOEXEC);
    if (outFd < 0 || errFd < 0) {
      run.abnormal = sysError("mkostemp");
      return run;
    }
    unlink(outTemplate);
    unlink(errTemplate);
  } else {
    outFd = open(request.outPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    errFd = open(request.errPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (outFd < 0 || errFd < 0) {
      run.abnormal = sysError("open " + request.outPath);
      if (outFd >= 0) close(outFd);
      if (errFd >= 0) close(errFd);
      return run;
    }
  }
  std::vector<std::string> argv = request.argv, env = request.env;
  std::vector<char*> cArgv = cStrings(argv), cEnv = cStrings(env);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The death signal covers a parent that dies from now on. One that died between fork and prctl
    // sends nothing, so the parent id is compared as well.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A new group lets kill(-pid) below reach the program's own children too, as long as they stay
    // in it.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(022);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outFd, 1) < 0 ||
        dup2(errFd, 2) < 0 || chdir("/") != 0)
      _exit(127);
    execve(cArgv[0], cArgv.data(), cEnv.data());
    _exit(127);
  }
  if (pid < 0) {
    run.abnormal = sysError("fork");
  } else {
    const time_t deadline = time(nullptr) + request.timeoutSeconds;
    int status = 0;
    // Polling starts at 50 microseconds and doubles while below 5000: 50, 100, 200, up to 3200,
    // then 6400 from there on. Short runs are noticed quickly and long ones cost little.
    long wait = 50;
    for (;;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        run.abnormal = sysError("waitpid");
        break;
      }
      if (time(nullptr) > deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.abnormal = "timed out";
        break;
      }
      pause(wait);
      if (wait < 5000) wait *= 2;
    }
    if (run.abnormal.empty()) {
      if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
      else
        run.abnormal = "signal " + std::to_string(WTERMSIG(status));
    }
    // Whatever the program started and left behind goes with it.
    kill(-pid, SIGKILL);
  }
  if (request.outPath.empty()) {
    for (auto [fd, sink] : {std::pair{outFd, &run.out}, std::pair{errFd, &run.err}}) {
      char buf[65536];
      ssize_t n;
      off_t pos = 0;
      // The descriptor shares its offset with the program, whose output left it at the end, so
      // pread names its positions from 0 itself.
      while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
        sink->append(buf, static_cast<size_t>(n));
        pos += n;
      }
    }
  }
  close(outFd);
  close(errFd);
  return run;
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
    if (fd < 0) {
      problem = sysError("open " + path);
      pause(10000);
      continue;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name),
                  sizeof config.info.lo_file_name, "%s", file.c_str());
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      fd_ = fd;
      number_ = number;
      path_ = path;
      problem.clear();
      break;
    }
    problem = sysError("LOOP_CONFIGURE " + path);
    close(fd);
    if (errno != EBUSY) break;
  }
  close(control);
  // After a successful configure the loop driver has its own reference to the file, so closing
  // this descriptor does not detach the device.
  close(backing);
  return problem;
}

void LoopDevice::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string LoopDevice::waitDetached() {
  release();
  if (number_ < 0) return "";
  const std::string sizePath =
      "/sys/block/loop" + std::to_string(number_) + "/size";
  // 100 polls of 0.2 ms and then 2900 of 10 ms give up after about 29 seconds. number_ stays set
  // on failure, so a later call waits again.
  for (int i = 0; i < 3000; ++i) {
    std::string size = readFile(sizePath);
    if (size.empty() || size == "0\n") {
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

std::string bindMount(const std::string& from, const std::string& to) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return sysError("bind " + from + " to " + to);
  return "";
}

// A busy mount is tried up to 100 times, 20 ms apart, about 2 seconds in all; other errors end the
// loop at once.
std::string unmount(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (umount2(dir.c_str(), 0) == 0) return "";
    if (errno != EBUSY) break;
    pause(20000);
  }
  return sysError("umount " + dir);
}

namespace {

// Gives an empty string for exit code 0, else the command line, the reason and what the tool
// printed. A timeout or signal leaves exitCode at -1, so it cannot pass for success.
std::string runTool(std::vector<std::string> argv) {
  RunRequest request;
  request.argv = argv;
  Run r = runProgram(request);
  if (r.exitCode == 0) return "";
  std::string text = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
  return text + ": " + (r.abnormal.empty() ? "exit " + std::to_string(r.exitCode)
                                            : r.abnormal) +
         "\n" + r.out + r.err;
}

// When none of the four directories has the tool, the bare name is returned. execve does not
// search PATH, so runTool then normally reports exit 127, with the name in the message.
std::string toolPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

}  // namespace

std::string makeFs(const std::string& type, const std::string& image) {
  if (type == "ext4") return runTool({toolPath("mkfs.ext4"), "-q", "-F", image});
  if (type == "xfs") return runTool({toolPath("mkfs.xfs"), "-q", "-f", image});
  if (type == "btrfs") return runTool({toolPath("mkfs.btrfs"), "-q", "-f", image});
  return "no mkfs for " + type;
}

std::string checkFs(const std::string& type, const std::string& image) {
  // -f checks even a file system marked clean, and -n answers no to the repair questions, so the
  // image is not changed.
  if (type == "ext4") return runTool({toolPath("fsck.ext4"), "-fn", image});
  if (type == "xfs") return runTool({toolPath("xfs_repair"), "-n", "-f", image});
  if (type == "btrfs")
    return runTool({toolPath("btrfs"), "check", "--readonly", image});
  return "no checker for " + type;
}

// A directory that cannot be opened gives an empty snapshot, like an empty directory. The map
// sorts by name, so the order of readdir does not affect a comparison.
Snapshot snapshotDir(const std::string& dir) {
  Snapshot snapshot;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return snapshot;
  while (dirent* d = readdir(stream)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    Entry e;
    if (lstat(path.c_str(), &st) != 0) {
      e.kind = "other";
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = "link";
      char buf[4096];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      if (n > 0) e.data.assign(buf, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      e.kind = "file";
      e.mode = st.st_mode & 07777;
      e.data = readFile(path);
    } else {
      e.kind = S_ISDIR(st.st_mode) ? "dir" : "other";
      e.mode = st.st_mode & 07777;
    }
    snapshot.emplace(name, std::move(e));
  }
  closedir(stream);
  return snapshot;
}

std::string describe(const Snapshot& snapshot,
                     const std::map<std::string, std::string>& knownContents) {
  std::string text;
  for (const auto& [name, e] : snapshot) {
    text += "    " + name + ": " + e.kind;
    if (e.kind == "link") {
      text += " -> " + e.data;
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(e.mode));
      text += mode;
    }
    if (e.kind == "file") {
      text += ", " + std::to_string(e.data.size()) + " bytes";
      std::string what;
      for (const auto& [label, content] : knownContents)
        if (content == e.data) what = label;
      if (!what.empty())
        text += " (" + what + ")";
      else if (e.data.size() <= 8) {
        text += " \"";
        // Bytes outside printable ASCII become hex escapes: a file holding b and a newline shows
        // as "b\x0a".
        for (unsigned char c : e.data) {
          char esc[8];
          std::snprintf(esc, sizeof esc, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
          text += esc;
        }
        text += "\"";
      }
    }
    text += "\n";
  }
  if (snapshot.empty()) text = "    (empty)\n";
  return text;
}

}  // namespace powercut
