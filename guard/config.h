// SPDX-License-Identifier: GPL-2.0-or-later
// The guard's settings, read from a small file of "name = value" lines. A
// missing file means the defaults. A value that is out of range, a name
// that is unknown or a file that others than root could have written is
// refused with one complaint each, and the default is kept: a typo must not
// change how a device recovers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

enum class WatchdogHandback {
  disarm,  // confirmation stops the watchdog
  init,    // the init feeds it from its own start; confirmation leaves it
};

struct GuardConfig {
  // Trial boots of a build before the guard returns to the confirmed one.
  int attempts = 3;
  // A trial boot not confirmed within this time after the guard starts it
  // reboots.
  std::chrono::seconds confirmDeadline{300};
  // Whether a trial boot arms /dev/watchdog when the device has one.
  bool watchdog = true;
  // The watchdog's timeout on a trial boot; by default a minute after the
  // deadline, so that the deadline's clean reboot goes first and the
  // watchdog catches what that cannot (a hung kernel, a killed guard).
  std::chrono::seconds watchdogTimeout{360};
  WatchdogHandback handback = WatchdogHandback::disarm;
  // Seconds after a kernel panic before the machine restarts, on trial
  // boots whose command line would leave a panic standing.
  std::chrono::seconds panicReboot{10};
  // Asked first when the deadline passes; the machine is restarted by
  // force when it has not gone down after rebootGrace.
  std::vector<std::string> rebootCommand = {"/sbin/reboot"};
  std::chrono::seconds rebootGrace{30};

  bool operator==(const GuardConfig&) const = default;
};

struct ConfigReading {
  GuardConfig config;
  // One line each, for the kernel log or the terminal, without a line end.
  std::vector<std::string> complaints;
};

// TEXT is the file's content.
ConfigReading parseConfig(std::string_view text);

// The configuration file: defaults when it is missing; defaults and one
// complaint when it cannot be read or root does not own it alone.
ConfigReading loadConfig();
