// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

// The values are written out here and not taken from the table, so a changed default must be
// changed here as well.
TEST(GuardSettings, TheDefaults) {
  const GuardConfig d = defaultConfig();
  EXPECT_EQ(d.attempts, 3);
  EXPECT_EQ(d.confirmDeadline, seconds(300));
  EXPECT_TRUE(d.watchdog);
  // After the deadline's clean restart and its forced one, with a minute
  // to spare: the watchdog only catches what those cannot.
  EXPECT_EQ(d.watchdogTimeout, seconds(300 + 150 + 60));
  EXPECT_EQ(d.handback, WatchdogHandback::disarm);
  EXPECT_EQ(d.panicReboot, seconds(10));
  EXPECT_EQ(d.rebootCommand, std::vector<std::string>{"/sbin/reboot"});
  EXPECT_EQ(d.rebootGrace, seconds(150));
  EXPECT_TRUE(d.rescue.empty());
  EXPECT_EQ(d.panicRebootMax, seconds(3600));
  // An empty file must give the same as no file, the derived watchdog timeout included.
  EXPECT_EQ(parseConfig("").config, d);
}

// Beside the values, the text tries the forms a line may have: spaces before the name, none around
// the "=", a comment after the value, and a tab between a command's words.
TEST(GuardSettings, ValidValuesAreTaken) {
  ConfigReading r = parseConfig(
      "# a device's settings\n"
      "attempts = 5\n"
      "  confirm_deadline=120   # two minutes\n"
      "watchdog = off\n"
      "watchdog_handback = init\n"
      "panic_reboot = 3\n"
      "reboot_command = /bin/systemctl \treboot\n"
      "reboot_grace = 100\n"
      "rescue = /sbin/init -s\n"
      "panic_reboot_max = 8\n");
  // The first complaint is read only when the expectation fails, and then there is one; on success
  // the message is not evaluated.
  EXPECT_TRUE(r.complaints.empty()) << r.complaints[0];
  // Starting from the defaults makes the comparison cover the settings the text does not name,
  // which must not have changed.
  GuardConfig want = defaultConfig();
  want.attempts = 5;
  want.confirmDeadline = seconds(120);
  want.watchdogTimeout = seconds(280);  // follows the deadline and the grace
  want.watchdog = false;
  want.handback = WatchdogHandback::init;
  want.panicReboot = seconds(3);
  want.rebootCommand = {"/bin/systemctl", "reboot"};
  want.rebootGrace = seconds(100);
  want.rescue = {"/sbin/init", "-s"};
  want.panicRebootMax = seconds(8);
  EXPECT_EQ(r.config, want);
  // The later line wins, and "none" empties a list that was already filled.
  EXPECT_TRUE(parseConfig("rescue = /sbin/x\nrescue = none\n").config.rescue.empty());
  // A timeout that is set stays at 30 and does not become 120 + 150 + 60 = 330. The next
  // expectation has it set before the grace, so the order of the lines must not matter.
  EXPECT_EQ(parseConfig("confirm_deadline = 120\nwatchdog_timeout = 30\n").config.watchdogTimeout,
            seconds(30));
  EXPECT_EQ(parseConfig("watchdog_timeout = 30\nreboot_grace = 90\n").config.watchdogTimeout,
            seconds(30));
}

// Each line fails in its own way: out of range, not a number, a wrong word, a relative path, an
// unknown name, no "=". Two of the rescue lines lead into the boot directory, one directly and one
// through "..".
TEST(GuardSettings, BadValuesAreRefusedOneLineEachAndTheDefaultKept) {
  ConfigReading r = parseConfig(
      "attempts = 0\n"
      "attempts = three\n"
      "confirm_deadline = 5\n"
      "watchdog = yes\n"
      "reboot_command = reboot\n"
      "atempts = 4\n"
      "just words\n"
      "panic_reboot = -1\n"
      "watchdog_timeout = 0\n"
      "watchdog_handback = never\n"
      "reboot_grace = 3601\n"
      "rescue = /usr/orvanta/boot/init-a\n"
      "rescue = /usr/orvanta/x/../boot/init\n"
      "rescue = sbin/rescue\n");
  EXPECT_EQ(r.config, defaultConfig());
  const std::string where = "/etc/slotflip-guard.conf line ";
  // The whole list is compared, so a missing, extra or misplaced complaint fails too; "attempts"
  // is refused twice and complained of twice.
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
                where + "9: watchdog_timeout = \"0\" is not a number of seconds from 1 to 86400; "
                        "keeping confirm_deadline + reboot_grace + 60",
                where + "10: watchdog_handback = \"never\" is not disarm or init; keeping disarm",
                where + "11: reboot_grace = \"3601\" is not a number of seconds from 1 to 3600; keeping 150",
                where + "12: rescue = \"/usr/orvanta/boot/init-a\" is not none, or an absolute path "
                        "outside /usr/orvanta/boot, optionally followed by arguments; keeping none",
                where + "13: rescue = \"/usr/orvanta/x/../boot/init\" is not none, or an absolute "
                        "path outside /usr/orvanta/boot, optionally followed by arguments; keeping none",
                where + "14: rescue = \"sbin/rescue\" is not none, or an absolute path outside "
                        "/usr/orvanta/boot, optionally followed by arguments; keeping none",
            }));
}

// The manual page's SETTINGS section, each entry as its words: the
// setting's name, then the text of its paragraph without the page's
// markup.
std::map<std::string, std::string> settingsOfTheManualPage() {
  // SLOTFLIP_SOURCE_DIR must be a string literal from the build, as it is joined to the path here.
  // A page that cannot be opened gives an empty map, which the test reports first.
  std::ifstream in(SLOTFLIP_SOURCE_DIR "/doc/slotflip-guard.8.in");
  std::stringstream page;
  page << in.rdbuf();
  std::map<std::string, std::string> entries;
  std::string line, current;
  bool inSection = false, nameNext = false;
  while (std::getline(page, line)) {
    // Any other section heading ends the settings, so a ".TP" elsewhere in the page adds no entry.
    if (line.starts_with(".SH ")) {
      inSection = line == ".SH SETTINGS";
      continue;
    }
    if (!inSection) continue;
    // The macro itself holds no text: the line after it is the entry's heading and names the
    // setting.
    if (line == ".TP") {
      nameNext = true;
      continue;
    }
    // Markup out: the macro, quotes, and the escapes of the page.
    std::string text;
    // On a macro line the text starts at the space after the macro's name. A macro without
    // arguments has no such space, so the loop does not run and the line adds no words.
    for (size_t i = line.starts_with('.') ? line.find(' ') : 0; i < line.size(); ++i) {
      // "\~" becomes a space and "\-" a minus; both characters of the escape are used up.
      if (line.compare(i, 2, "\\~") == 0 || line.compare(i, 2, "\\-") == 0) {
        text += line[i + 1] == '~' ? ' ' : '-';
        ++i;
      } else if (line.compare(i, 2, "\\|") == 0) {
        // "\|" is only a narrow gap in print and leaves nothing in the text.
        ++i;
      } else if (line[i] != '"') {
        text += line[i];
      }
    }
    if (nameNext) {
      // Text taken from a macro line still begins with its space: " attempts = N" has to give the
      // name "attempts".
      const size_t start = text.find_first_not_of(' ');
      current = text.substr(start, text.find(' ', start) - start);
      entries[current] = text;
      nameNext = false;
    } else if (!current.empty()) {
      // Lines are joined with a space, and one from a macro brings its own, so double spaces can
      // arise; the test below removes them.
      entries[current] += " " + text;
    }
  }
  return entries;
}

// The check goes both ways: each row of the table needs an entry on the page, and each entry needs
// a row.
TEST(GuardSettings, TheManualPageListsEverySettingWithItsValuesAndDefault) {
  std::map<std::string, std::string> page = settingsOfTheManualPage();
  ASSERT_FALSE(page.empty()) << "no SETTINGS section read";
  for (const Setting& setting : settingsTable()) {
    const std::string name(setting.name);
    SCOPED_TRACE(name);
    auto entry = page.find(name);
    ASSERT_NE(entry, page.end()) << "not in the manual page's SETTINGS";
    std::string text = entry->second;
    // Takes one space out of each pair until none is left, so the searches below need not know
    // where the page breaks its lines.
    for (size_t at; (at = text.find("  ")) != std::string::npos;) text.erase(at, 1);
    EXPECT_NE(text.find("default " + std::string(setting.defaultText)), std::string::npos)
        << text;
    // The page must show the choices in the table's order, as in "watchdog = on | off".
    if (setting.kind == Setting::Kind::choice) {
      EXPECT_NE(text.find(name + " = " + std::string(setting.choices[0]) + " | " +
                          std::string(setting.choices[1])),
                std::string::npos)
          << text;
    } else if (setting.kind != Setting::Kind::command && setting.kind != Setting::Kind::program) {
      // For counts and seconds the limits must stand as in the complaints, for example "1 to 100".
      // Commands and programs have no limits to look for.
      EXPECT_NE(text.find(std::to_string(setting.low) + " to " + std::to_string(setting.high)),
                std::string::npos)
          << text;
    }
    // What has been matched is removed, so whatever is left after the loop is an entry the guard
    // has no setting for.
    page.erase(entry);
  }
  for (const auto& [name, text] : page) ADD_FAILURE() << "not a setting of the guard: " << text;
}

}  // namespace
