// SPDX-License-Identifier: GPL-2.0-or-later
// The guard's settings, read from a small file of "name = value" lines. A
// missing file means the defaults. A value that is out of range, a name
// that is unknown or a file that others than root could have written is
// refused with one complaint each, and the default is kept: a typo must not
// change how a device recovers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class WatchdogHandback {
  disarm,  // confirmation stops the watchdog
  init,    // the init feeds it from its own start; confirmation leaves it
};

// The values come from the table of settings below; a GuardConfig{} is
// not the defaults, defaultConfig() is.
struct GuardConfig {
  // Trial boots of a build before the guard gives up on it.
  int attempts = 0;
  // A trial boot not confirmed within this time after the guard starts it
  // reboots.
  std::chrono::seconds confirmDeadline{0};
  // Whether a trial boot arms /dev/watchdog when the device has one.
  bool watchdog = false;
  // The watchdog's timeout on a trial boot; by default a minute after the
  // deadline's forced restart, so that the deadline's restarts go first and
  // the watchdog catches what they cannot (a hung kernel, a killed guard).
  std::chrono::seconds watchdogTimeout{0};
  WatchdogHandback handback = WatchdogHandback::disarm;
  // Seconds after a kernel panic before the machine restarts, on trial
  // boots whose command line would leave a panic standing.
  std::chrono::seconds panicReboot{0};
  // Asked first when the deadline passes; the machine is restarted by
  // force when it has not gone down after rebootGrace.
  std::vector<std::string> rebootCommand;
  std::chrono::seconds rebootGrace{0};
  // Each health check's limits, unless its own settings file says others:
  // the time a run may take, the runs after a failure and the wait before
  // each, and the time from the build's start during which a failure is
  // tried again without counting.
  std::chrono::seconds checkTimeout{0};
  int checkRetries = 0;
  std::chrono::seconds checkInterval{0};
  std::chrono::seconds checkStartPeriod{0};
  // The lines of a check's or hook's output that reach the kernel log.
  int checkLogLines = 0;
  std::chrono::seconds hookTimeout{0};
  // Started as process 1 when no build is left to boot; none when empty.
  std::vector<std::string> rescue;
  // Where the panic restart stops doubling once every build has used its
  // attempts.
  std::chrono::seconds panicRebootMax{0};

  bool operator==(const GuardConfig&) const = default;
};

// One setting: its name in the file, the values it takes, its default as
// the file would say it, and the field it sets. The table of them is the
// one place a setting is defined: the reading, the defaults and the
// complaints come from it, and the manual page is checked against it.
struct Setting {
  enum class Kind {
    count,    // a whole number from low to high
    seconds,  // a number of seconds from low to high
    choice,   // one of two words; for a flag, the first means on
    command,  // an absolute path, optionally followed by arguments
    program,  // a command outside the boot directory, or none
  };
  using Field = std::variant<int GuardConfig::*, std::chrono::seconds GuardConfig::*,
                             bool GuardConfig::*, WatchdogHandback GuardConfig::*,
                             std::vector<std::string> GuardConfig::*>;
  std::string_view name;
  Kind kind;
  int64_t low = 0, high = 0;
  std::array<std::string_view, 2> choices{};
  // A value of the setting, or, for one whose default follows others, how
  // it follows ("confirm_deadline + reboot_grace + 60").
  std::string_view defaultText;
  Field field;
};

std::span<const Setting> settingsTable();
// What a valid value of SETTING is, as a complaint says it: "a whole number
// from 1 to 100", "on or off", ...
std::string validValues(const Setting& setting);

GuardConfig defaultConfig();

struct ConfigReading {
  GuardConfig config = defaultConfig();
  // One line each, for the kernel log or the terminal, without a line end.
  std::vector<std::string> complaints;
};

// TEXT is the file's content.
ConfigReading parseConfig(std::string_view text);

// A check's own settings file, TEXT, read over CONFIG: the lines
// "timeout", "retries", "interval" and "start_period", with the values of
// the check_ settings of the same names. WHERE names the file in the
// complaints.
ConfigReading parseCheckSettings(std::string_view text, const GuardConfig& config,
                                 std::string_view where);

// A check's own settings file at PATH, over CONFIG, refused as the
// configuration file is.
ConfigReading readCheckSettings(const std::string& path, const GuardConfig& config);

// The configuration file: defaults when it is missing; defaults and one
// complaint when it cannot be read or root does not own it alone.
ConfigReading loadConfig();
