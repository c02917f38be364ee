// SPDX-License-Identifier: GPL-2.0-or-later
// The machine-level steps of the power-cut sweep: loop devices that detach
// themselves, mounts, and the file systems' own tools.
#pragma once

#include <string>

namespace powercut {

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

// Where the system keeps the program NAME (mkfs.ext4, ...), or "".
std::string toolPath(const std::string& name);
// mkfs with the file system's defaults, on an image file.
std::string makeFs(const std::string& type, const std::string& image);
// The file system's checker in read-only mode; empty when it finds nothing.
std::string checkFs(const std::string& type, const std::string& image);

}  // namespace powercut
