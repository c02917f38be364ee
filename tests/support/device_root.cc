// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/device_root.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/sandbox.h"
#include "support/tool.h"

#ifndef SLOTFLIP_GUARD_BINARY
#error "SLOTFLIP_GUARD_BINARY must name the built slotflip-guard binary"
#endif
#ifndef BOOT_AS_INIT_BINARY
#error "BOOT_AS_INIT_BINARY must name the built boot_as_init helper"
#endif

namespace support {
namespace {

const std::string kRoot = scratchPath("device");

void bindInto(const std::string& from, const std::string& to, bool readOnly) {
  ASSERT_EQ(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
      << "bind " << from << " to " << to << ": " << std::strerror(errno);
  if (readOnly) {
    ASSERT_EQ(mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << "read-only " << to << ": " << std::strerror(errno);
  }
}

}  // namespace

const std::string& guardPath() {
  static const std::string path = [] {
    const char* chosen = getenv("SLOTFLIP_GUARD_BINARY");
    return std::string(chosen != nullptr && *chosen ? chosen : SLOTFLIP_GUARD_BINARY);
  }();
  return path;
}

std::string devicePath(std::string_view path) { return kRoot + std::string(path); }

void makeDeviceRoot() {
  for (const char* dir : {"", "/bin", "/lib", "/lib64", "/usr", "/usr/bin", "/usr/lib",
                          "/usr/sbin", "/usr/orvanta", "/usr/orvanta/boot", "/sbin", "/etc",
                          "/proc", "/dev", "/tmp"})
    makeDir(kRoot + dir);
  // The host's programs and libraries, for the device's shell scripts and
  // for binaries that link the C library dynamically.
  for (const char* dir : {"/bin", "/lib", "/lib64", "/usr/bin", "/usr/lib"}) {
    struct stat st {};
    if (stat(dir, &st) == 0) bindInto(dir, kRoot + dir, true);
  }
  bindInto(kBootDir, devicePath(kBootDir), false);
  putFile(devicePath("/dev/null"), "");
  bindInto("/dev/null", devicePath("/dev/null"), false);
  putFile(devicePath("/usr/sbin/slotflip-guard"), fileContent(guardPath()), 0755);
  putFile(devicePath("/usr/sbin/slotflip"), fileContent(slotflipPath()), 0755);
  setPanicSetting("0\n");
}

DeviceBoot bootDevice(const BootOptions& options) {
  putFile(devicePath("/dev/kmsg"), "");
  std::vector<std::string> launch = {kRoot};
  if (!options.init.empty()) launch.insert(launch.end(), {"--init", options.init});
  launch.insert(launch.end(), options.args.begin(), options.args.end());
  DeviceBoot boot;
  boot.run = runProgram(BOOT_AS_INIT_BINARY, launch, options.run);
  boot.kernelLog = fileContent(devicePath("/dev/kmsg"));
  boot.panicSetting = fileContent(kRoot + ".panic");
  return boot;
}

void setPanicSetting(std::string_view value) { putFile(kRoot + ".panic", value); }

std::string deviceScript(std::string_view body) {
  return "#!/bin/sh\n" + std::string(body);
}

}  // namespace support
