// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

TEST(GuardSettings, ValidValuesAreTaken) {
  ConfigReading r = parseConfig(
      "# a device's settings\n"
      "attempts = 5\n"
      "  confirm_deadline=120   # two minutes\n"
      "watchdog = off\n"
      "watchdog_handback = init\n"
      "panic_reboot = 3\n"
      "reboot_command = /bin/systemctl reboot\n");
  EXPECT_TRUE(r.complaints.empty()) << r.complaints[0];
  GuardConfig want;
  want.attempts = 5;
  want.confirmDeadline = seconds(120);
  want.watchdogTimeout = seconds(180);  // follows the deadline
  want.watchdog = false;
  want.handback = WatchdogHandback::init;
  want.panicReboot = seconds(3);
  want.rebootCommand = {"/bin/systemctl", "reboot"};
  EXPECT_EQ(r.config, want);
  EXPECT_EQ(parseConfig("confirm_deadline = 120\nwatchdog_timeout = 30\n").config.watchdogTimeout,
            seconds(30));
}

TEST(GuardSettings, BadValuesAreRefusedOneLineEachAndTheDefaultKept) {
  ConfigReading r = parseConfig(
      "attempts = 0\n"
      "attempts = three\n"
      "confirm_deadline = 5\n"
      "watchdog = yes\n"
      "reboot_command = reboot\n"
      "atempts = 4\n"
      "just words\n"
      "panic_reboot = -1\n");
  EXPECT_EQ(r.config, GuardConfig{});
  const std::string where = "/etc/slotflip-guard.conf line ";
  EXPECT_EQ(r.complaints,
            (std::vector<std::string>{
                where + "1: attempts = \"0\" is not a whole number from 1 to 100; keeping 3",
                where + "2: attempts = \"three\" is not a whole number from 1 to 100; keeping 3",
                where + "3: confirm_deadline = \"5\" is not a number of seconds from 10 to 86400; keeping 300",
                where + "4: watchdog = \"yes\" is not on or off; keeping on",
                where + "5: reboot_command = \"reboot\" is not an absolute path, optionally followed "
                        "by arguments; keeping /sbin/reboot",
                where + "6: unknown setting \"atempts\"; ignored",
                where + "7: \"just words\" is not \"name = value\"; ignored",
                where + "8: panic_reboot = \"-1\" is not a number of seconds from 1 to 3600; keeping 10",
            }));
}

}  // namespace
