// SPDX-License-Identifier: GPL-2.0-or-later
// A device's root file system: the one description of it that every suite
// uses. The guard's end-to-end tests and its power-cut runs make it here;
// the shell suites of the integrations and the virtual machines' disks make
// it through the program make_device_root (make_device_root.cc).
//
// A device that boots on this machine (the built slotflip-guard as process 1
// of a PID namespace, see boot_as_init.cc) sees the host's programs and
// libraries read-only, /usr/sbin holds the slotflip and slotflip-guard under
// test, and the kernel log, the panic setting and /etc are the test's files:
// nothing the guard does reaches the machine. Its boot directory is the
// test's own at its real path. A device that boots in a virtual machine has
// the same directories and brings its own programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/tool.h"

namespace support {

struct DeviceRootOptions {
  std::string root;  // the root's directory, created here
  // Where the programs come from: the host's, seen read-only, for a device
  // that boots on this machine; none for one that brings its own.
  bool hostPrograms = true;
  // Installed in /usr/sbin; none when empty (for the guard) or, for
  // slotflip, the tool under test when the host's programs are seen.
  std::string guard = guardPath();
  std::string slotflip;
};

// Builds the root; its boot directory is an empty directory until
// bindBootDir. The mounts go with the file system ROOT is on.
void makeDeviceRoot(const DeviceRootOptions& options);
// Shows the machine's /usr/orvanta/boot (the test's tmpfs, a recorded disk)
// at its place in ROOT, and takes it away again.
void bindBootDir(const std::string& root);
void unbindBootDir(const std::string& root);

struct BootOptions {
  // What the kernel starts (its init=); the guard unless set.
  std::string init;
  std::vector<std::string> args;  // the kernel's arguments for init
  RunOptions run;
};

struct DeviceBoot {
  RunResult run;          // the init's output; its exit status as the run's
  std::string kernelLog;  // the lines the guard logged during this boot
  std::string panicSetting;
};

// One boot of the device at ROOT: the guard (or another init) as process 1.
// The kernel log starts empty at each boot.
DeviceBoot bootDeviceAt(const std::string& root, const BootOptions& options);

// What the device's kernel panic setting holds before its next boot.
void setPanicSettingAt(const std::string& root, std::string_view value);

// The end-to-end tests' device: under the scratch tmpfs, with the test's
// boot directory bound in. Call makeDeviceRoot from a BootDir test.
void makeDeviceRoot();
// The host's path of PATH inside it.
std::string devicePath(std::string_view path);
DeviceBoot bootDevice(const BootOptions& options = {});
void setPanicSetting(std::string_view value);

// A shell script for the device: "#!/bin/sh" and BODY.
std::string deviceScript(std::string_view body);

}  // namespace support
