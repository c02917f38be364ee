// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/restart.h"

#include <fcntl.h>

#include <string>

#include "base/sys.h"
#include "guard/kernel_log.h"

// Asks for a clean reboot through the configured command, then hands over to restartByForceAfter,
// which waits and forces the restart. A command that cannot be started is logged and the grace
// period still runs. The command must have at least one word, as its first is the program.
void restartMachine(const GuardConfig& config) {
  auto input = openPath("/dev/null", O_RDONLY);
  sigset_t none;
  sigemptyset(&none);
  auto started = startProcess(config.rebootCommand[0], config.rebootCommand,
                              input.ok() ? input.value().get() : 0, none);
  if (!started.ok())
    logLine(LogLevel::error, "cannot ask for a clean reboot: " + started.error().message);
  restartByForceAfter(config.rebootGrace);
}

void restartByForceAfter(std::chrono::seconds wait) {
  sleepFor(wait);
  logLine(LogLevel::error, "the machine did not restart within " + std::to_string(wait.count()) +
                               " s; restarting it by force");
  // The argument is evaluated before the call, so the reboot is tried first and this line is
  // logged only if that returns.
  logLine(LogLevel::error, "cannot restart the machine: " + rebootMachine().message);
}
