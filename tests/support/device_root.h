// SPDX-License-Identifier: GPL-2.0-or-later
// A device's root file system for the boot guard's end-to-end tests, in
// which the built slotflip-guard runs as process 1 (see boot_as_init.cc).
// Inside it the boot directory is the test's own tmpfs at its real path,
// /usr/sbin holds the built slotflip and slotflip-guard, the host's programs
// and libraries are seen read-only, and the kernel log, the panic setting
// and /etc are the test's files: nothing the guard does reaches the machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace support {

// The slotflip-guard binary under test.
const std::string& guardPath();

// Builds the root under the scratch tmpfs; call from a BootDir test. The
// mounts it makes go with the scratch tmpfs.
void makeDeviceRoot();
// The host's path of PATH inside the device.
std::string devicePath(std::string_view path);

struct DeviceBoot {
  RunResult run;          // the init's output; its exit status as the run's
  std::string kernelLog;  // the lines the guard logged during this boot
  std::string panicSetting;
};

struct BootOptions {
  // What the kernel starts (its init=); the guard unless set.
  std::string init;
  std::vector<std::string> args;  // the kernel's arguments for init
  RunOptions run;
};

// One boot: the guard (or another init) as process 1. The kernel log starts
// empty at each boot.
DeviceBoot bootDevice(const BootOptions& options = {});

// What the device's kernel panic setting holds before the next boot.
void setPanicSetting(std::string_view value);

// A shell script for the device: "#!/bin/sh" and BODY.
std::string deviceScript(std::string_view body);

}  // namespace support
