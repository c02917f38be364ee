// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/guard_device.h"

#include "support/files.h"
#include "support/process.h"
#include "support/tool.h"

namespace e2e {

using namespace support;

// AS_INIT comes last and is pasted in as it is, so "exit 1" there ends the build with that status.
// The -version branch exits before it, so an update that asks for the version never runs those
// steps.
std::string initBuild(std::string_view name, std::string_view asInit) {
  const std::string n(name);
  return deviceScript("if [ \"$1\" = -version ]; then echo \"init " + n + "\"; exit 0; fi\n" +
                      "echo \"booted " + n + " pid=$$ record=$SLOTFLIP_GUARD_BOOT\"\n" +
                      std::string(asInit));
}

void GuardDevice::SetUp() {
  BootDir::SetUp();
  // A failed ASSERT in the base returns from that method only, so without this check the root
  // would be built on a broken sandbox.
  if (HasFatalFailure()) return;
  makeDeviceRoot();
}

void GuardDevice::freshDevice() {
  BootDir::TearDown();
  BootDir::SetUp();
  makeDeviceRoot();
}

// The order matters: -setup turns the plain program at init into slots and a live link, and adopt
// declines while init is not a link.
void GuardDevice::arrangeAdopted(std::string_view name, std::string_view asInit) {
  putFile(bootPath("init"), initBuild(name, asInit), 0755);
  RunResult setup = run({"-setup"});
  ASSERT_EQ(setup.exitCode, 0) << ::testing::PrintToString(setup);
  RunResult adopt = runProgram(guardPath(), {"adopt"});
  ASSERT_EQ(adopt.exitCode, 0) << ::testing::PrintToString(adopt);
}

void GuardDevice::update(std::string_view name, std::string_view asInit) {
  const std::string path = scratchPath("build-" + std::string(name));
  putFile(path, initBuild(name, asInit), 0755);
  RunResult updated = run({"-update", path});
  ASSERT_EQ(updated.exitCode, 0) << ::testing::PrintToString(updated);
}

void GuardDevice::configure(std::string_view settings) {
  putFile(devicePath("/etc/slotflip-guard.conf"), settings, 0644);
}

// The /proc path is the host's because unshare mounts it before chroot changes the root. The
// command comes last, since each program runs what follows its own arguments: unshare, chroot, the
// guard, plan.
RunResult GuardDevice::onDevice(const std::vector<std::string>& command) {
  // A sanitized build's leak checker reads /proc; the mount goes with the
  // namespace unshare makes for the run.
  std::vector<std::string> args = {"--mount-proc=" + devicePath("/proc"), "/usr/sbin/chroot",
                                   devicePath("")};
  args.insert(args.end(), command.begin(), command.end());
  return runProgram("/usr/bin/unshare", args);
}

RunResult GuardDevice::guardOnDevice(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/sbin/slotflip-guard"};
  command.insert(command.end(), args.begin(), args.end());
  return onDevice(command);
}

// The newline put before both the key and the text ties a match to a line's start, so "slot" is
// not found inside "live_slot='b'". For "kind='trial'\nslot='b'\n" the key is found at 13, the
// value starts at 20 and "b" is returned.
std::string scriptValue(const std::string& lines, std::string_view name) {
  const std::string key = "\n" + std::string(name) + "='";
  const std::string out = "\n" + lines;
  const size_t at = out.find(key);
  if (at == std::string::npos) return "<no " + std::string(name) + ">";
  const size_t start = at + key.size();
  return out.substr(start, out.find('\'', start) - start);
}

// The exit status is not checked; a run that prints no such line shows up as "<no NAME>".
std::string GuardDevice::statusValue(std::string_view name) {
  return scriptValue(runProgram(guardPath(), {"status", "--script"}).out, name);
}

std::string GuardDevice::deviceValue(std::string_view command, std::string_view name) {
  return scriptValue(guardOnDevice({std::string(command), "--script"}).out, name);
}

}  // namespace e2e
