// SPDX-License-Identifier: GPL-2.0-or-later
// The machine-level steps of the power-cut sweep: running programs with a
// deadline, loop devices that detach themselves, mounts, the file systems'
// own tools, and the boot directory captured as values.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace powercut {

struct Run {
  int exitCode = -1;    // -1 when the program did not exit normally
  std::string out, err;
  std::string abnormal; // "signal N", "timed out" or why it did not start
};

struct RunRequest {
  std::vector<std::string> argv;      // argv[0] is the program's path
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "TZ=UTC", "LC_ALL=C"};
  // Where standard output and error go: files opened for appending (the
  // recording disk's console), or, when empty, captured into the result.
  std::string outPath, errPath;
  int timeoutSeconds = 120;
};

// Runs a program to its end with stdin from /dev/null and umask 022. The
// program dies with the calling process.
Run runProgram(const RunRequest& request);

// Text of a failed system call: "what: reason".
std::string sysError(const std::string& what);

// A loop device over FILE that detaches itself at its last close, so a
// process killed at any point leaves none behind. The caller's descriptor
// is closed by release() once the file system holds the device open.
class LoopDevice {
 public:
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();

  // Empty on success, else why not.
  std::string attach(const std::string& file, bool readOnly = false);
  const std::string& path() const { return path_; }
  // Closes this process's descriptor; the device goes when the last user
  // (the mount) does.
  void release();
  // Waits until the kernel has let go of the device (its size reads 0):
  // its detach runs after the last close returns.
  std::string waitDetached();

 private:
  int fd_ = -1;
  int number_ = -1;
  std::string path_;
};

std::string mountFs(const std::string& device, const std::string& dir,
                    const std::string& type);
std::string bindMount(const std::string& from, const std::string& to);
// Unmounts DIR; empty on success.
std::string unmount(const std::string& dir);

// mkfs with the file system's defaults, on an image file.
std::string makeFs(const std::string& type, const std::string& image);
// The file system's checker in read-only mode; empty when it finds nothing.
std::string checkFs(const std::string& type, const std::string& image);

// One entry of the boot directory.
struct Entry {
  std::string kind;  // "file", "link", "dir", "other"
  std::string data;  // a file's content or a link's text
  mode_t mode = 0;   // permission bits of a file or directory
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshotDir(const std::string& dir);
// "name: link -> init-a", "name: file 0755, 393216 bytes (= build C)".
std::string describe(const Snapshot& snapshot,
                     const std::map<std::string, std::string>& knownContents);

std::string readFile(const std::string& path);
std::string writeFile(const std::string& path, const std::string& data,
                      mode_t mode);

}  // namespace powercut
