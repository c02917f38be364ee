// SPDX-License-Identifier: GPL-2.0-or-later
// The recording disk as the sweep drives it: the disk server (disk_server.cc)
// started over an image, serving "disk", "out", "err" and "ctl" at a FUSE
// mount point, and told through "ctl" to record, mark, dump its log or serve
// a crash state.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace powercut {

class RecordingDisk {
 public:
  // SERVER is the disk server's program; MOUNT_POINT an empty directory.
  RecordingDisk(std::string server, std::string mountPoint)
      : server_(std::move(server)), mountPoint_(std::move(mountPoint)) {}
  RecordingDisk(const RecordingDisk&) = delete;
  RecordingDisk& operator=(const RecordingDisk&) = delete;
  ~RecordingDisk() { stop(); }

  // Serves IMAGE; empty once the server is ready, else why not.
  std::string start(const std::string& image);
  // Unmounts and ends the server, if it runs.
  void stop();
  // One command to the server ("record", "mark", "dump FILE", "state
  // RANGES"); empty when it took it.
  std::string control(const std::string& command);

  std::string disk() const { return mountPoint_ + "/disk"; }
  // The tool's console: each write to them is logged among the disk's.
  std::string out() const { return mountPoint_ + "/out"; }
  std::string err() const { return mountPoint_ + "/err"; }

 private:
  std::string server_, mountPoint_;
  pid_t pid_ = -1;
};

}  // namespace powercut
