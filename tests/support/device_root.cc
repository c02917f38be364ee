// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/device_root.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/files.h"
#include "support/problems.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace support {
namespace {

// The overloads without a root argument all work on this directory. Its panic setting lies beside
// it, in the same path with ".panic" added.
const std::string kRoot = scratchPath("device");

void bindInto(const std::string& from, const std::string& to, bool readOnly) {
  // MS_REC brings along whatever is mounted below FROM. After a failure there is no mount at TO to
  // change, hence the early return.
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    reportProblem("bind " + from + " to " + to + ": " + std::strerror(errno));
    return;
  }
  // Linux ignores MS_RDONLY on the call that creates a bind mount, so read-only takes a second
  // call that remounts it.
  if (readOnly &&
      mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    reportProblem("read-only " + to + ": " + std::strerror(errno));
}

}  // namespace

// The directories come first because they are the mount points and the places for the files that
// follow. /usr/sbin is never bound from the host, so the programs installed there land in the root
// itself.
void makeDeviceRoot(const DeviceRootOptions& o) {
  const std::string& root = o.root;
  struct stat rootStat {};
  // A root that already exists is kept, with whatever it holds.
  if (stat(root.c_str(), &rootStat) != 0) makeDir(root);
  for (const char* dir : {"/bin", "/sbin", "/lib", "/lib64", "/etc", "/usr", "/usr/bin",
                          "/usr/lib", "/usr/sbin", "/usr/share", "/usr/orvanta",
                          "/usr/orvanta/boot", "/var", "/var/lib", "/var/log", "/root", "/run",
                          "/proc", "/sys", "/dev", "/tmp"})
    makeDir(root + dir);
  // An explicit chmod sets the sticky, world-writable mode whatever the umask is.
  if (chmod((root + "/tmp").c_str(), 01777) != 0)
    reportProblem("chmod " + root + "/tmp: " + std::strerror(errno));
  if (o.hostPrograms) {
    // The host's programs and libraries, for the device's shell scripts and
    // for binaries that link the C library dynamically.
    for (const char* dir : {"/bin", "/lib", "/lib64", "/usr/bin", "/usr/lib"}) {
      // A host without one of these, such as /lib64, just leaves the device's directory empty.
      struct stat st {};
      if (stat(dir, &st) == 0) bindInto(dir, root + dir, true);
    }
    // A bind mount needs an existing target of a matching type, so a plain file is made first for
    // the device node to cover.
    putFile(root + "/dev/null", "");
    bindInto("/dev/null", root + "/dev/null", false);
    // boot_as_init binds this file over the kernel's panic setting and refuses to start the init
    // without it, so it must exist before the first boot.
    setPanicSettingAt(root, "0\n");
  }
  if (!o.guard.empty())
    putFile(root + "/usr/sbin/slotflip-guard", fileContent(o.guard), 0755);
  // With no path given and no host programs the name stays empty, and no slotflip is installed.
  const std::string slotflip =
      o.slotflip.empty() && o.hostPrograms ? slotflipPath() : o.slotflip;
  if (!slotflip.empty()) putFile(root + "/usr/sbin/slotflip", fileContent(slotflip), 0755);
}

void bindBootDir(const std::string& root) {
  bindInto(kBootDir, root + kBootDir, false);
}

void unbindBootDir(const std::string& root) {
  const std::string dir = root + kBootDir;
  // A plain unmount fails while something still uses the mount; MNT_DETACH then takes it out of
  // the tree at once. The error reported is that of the second attempt.
  if (umount2(dir.c_str(), 0) != 0 && umount2(dir.c_str(), MNT_DETACH) != 0)
    reportProblem("umount " + dir + ": " + std::strerror(errno));
}

DeviceBoot bootDeviceAt(const std::string& root, const BootOptions& options) {
  putFile(root + "/dev/kmsg", "");
  std::vector<std::string> launch = {root};
  // boot_as_init looks for "--init" only directly after ROOT, so the pair goes in before the
  // init's own arguments.
  if (!options.init.empty()) launch.insert(launch.end(), {"--init", options.init});
  launch.insert(launch.end(), options.args.begin(), options.args.end());
  DeviceBoot boot;
  boot.run = runProgram(bootAsInitPath(), launch, options.run);
  boot.kernelLog = fileContent(root + "/dev/kmsg");
  // What the guard writes to its panic setting goes through the bind mount into this file, so
  // reading it after the run shows the value the boot left.
  boot.panicSetting = fileContent(root + ".panic");
  return boot;
}

void setPanicSettingAt(const std::string& root, std::string_view value) {
  putFile(root + ".panic", value);
}

void makeDeviceRoot() {
  makeDeviceRoot({.root = kRoot});
  bindBootDir(kRoot);
}

// PATH is appended as it is, so it has to start with a slash.
std::string devicePath(std::string_view path) { return kRoot + std::string(path); }

DeviceBoot bootDevice(const BootOptions& options) { return bootDeviceAt(kRoot, options); }

void setPanicSetting(std::string_view value) { setPanicSettingAt(kRoot, value); }

std::string deviceScript(std::string_view body) {
  return "#!/bin/sh\n" + std::string(body);
}

}  // namespace support
