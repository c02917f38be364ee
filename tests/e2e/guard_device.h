// SPDX-License-Identifier: GPL-2.0-or-later
// The boot guard's end-to-end fixture: a device root whose boot directory
// is arranged by the built slotflip, and init builds that say, as process
// 1, which build booted and what the guard told them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/device_root.h"
#include "support/sandbox.h"

namespace e2e {

// An init build NAME for the device: it answers -version (so that an update
// takes it), and as init prints "booted NAME pid=PID record=RECORD" and then
// runs AS_INIT, a shell fragment.
std::string initBuild(std::string_view name, std::string_view asInit);

// What a build that is fine runs as init: the confirmation.
inline constexpr std::string_view kConfirms = "/usr/sbin/slotflip-guard confirm\n";

// The value of NAME among the NAME='VALUE' lines of a --script command, its
// quoting left as it is; "<no NAME>" when there is none.
std::string scriptValue(const std::string& lines, std::string_view name);

class GuardDevice : public support::BootDir {
 protected:
  void SetUp() override;

 public:

  // A new device, for the next row of a table: fresh mounts and root.
  void freshDevice();
  // The device arranged by slotflip -setup from build NAME, the guard
  // adopting it as confirmed.
  void arrangeAdopted(std::string_view name, std::string_view asInit = kConfirms);
  // slotflip -update with a build NAME; the update must succeed.
  void update(std::string_view name, std::string_view asInit);
  // The guard's settings file in the device.
  void configure(std::string_view settings);
  // slotflip-guard status --script, run on the host, as one value.
  std::string statusValue(std::string_view name);
  // One value of COMMAND --script (status, plan) run on the device, where
  // its settings and its /usr/sbin are.
  std::string deviceValue(std::string_view command, std::string_view name);
  // COMMAND run in the device's root, where its settings are, as a command
  // given on the device (not process 1), with a /proc of its own there.
  support::RunResult onDevice(const std::vector<std::string>& command);
  // The device's own slotflip-guard with ARGS, run that way.
  support::RunResult guardOnDevice(const std::vector<std::string>& args);
};

}  // namespace e2e
