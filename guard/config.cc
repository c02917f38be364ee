// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "base/sys.h"
#include "base/text.h"
#include "guard/build_id.h"
#include "guard/layout.h"
#include "slots/slots.h"

namespace {

using std::chrono::seconds;
using Kind = Setting::Kind;

// The watchdog's timeout follows the deadline and its forced restart unless
// it is set.
constexpr std::string_view watchdogTimeoutName = "watchdog_timeout";
// With the defaults this gives 300 + 150 + 60 = 510 seconds, a minute after the forced restart is
// due.
constexpr seconds watchdogAfterForcedRestart{60};

// The columns are name, kind, low, high, choices, default text and field. A row's kind must fit
// its field's type, because apply() picks the variant's member by kind and std::get throws on
// another type. Default texts are read by apply() too, so each must be valid for its own row,
// except the watchdog timeout's, which is a formula.
constexpr Setting settings[] = {
    {"attempts", Kind::count, 1, 100, {}, "3", &GuardConfig::attempts},
    {"confirm_deadline", Kind::seconds, 10, 86400, {}, "300", &GuardConfig::confirmDeadline},
    {"watchdog", Kind::choice, 0, 0, {"on", "off"}, "on", &GuardConfig::watchdog},
    {watchdogTimeoutName, Kind::seconds, 1, 86400, {},
     "confirm_deadline + reboot_grace + 60", &GuardConfig::watchdogTimeout},
    {"watchdog_handback", Kind::choice, 0, 0, {"disarm", "init"}, "disarm",
     &GuardConfig::handback},
    {"panic_reboot", Kind::seconds, 1, 3600, {}, "10", &GuardConfig::panicReboot},
    {"reboot_command", Kind::command, 0, 0, {}, "/sbin/reboot", &GuardConfig::rebootCommand},
    // A systemd shutdown gives each unit 90 seconds to stop: the forced
    // restart must not cut a clean one short.
    {"reboot_grace", Kind::seconds, 1, 3600, {}, "150", &GuardConfig::rebootGrace},
    {"check_timeout", Kind::seconds, 1, 3600, {}, "60", &GuardConfig::checkTimeout},
    {"check_retries", Kind::count, 0, 100, {}, "0", &GuardConfig::checkRetries},
    {"check_interval", Kind::seconds, 0, 3600, {}, "5", &GuardConfig::checkInterval},
    {"check_start_period", Kind::seconds, 0, 86400, {}, "0", &GuardConfig::checkStartPeriod},
    {"check_log_lines", Kind::count, 0, 1000, {}, "20", &GuardConfig::checkLogLines},
    {"hook_timeout", Kind::seconds, 1, 3600, {}, "60", &GuardConfig::hookTimeout},
    {"rescue", Kind::program, 0, 0, {}, "none", &GuardConfig::rescue},
    {"panic_reboot_max", Kind::seconds, 1, 86400, {}, "3600", &GuardConfig::panicRebootMax},
};

// The settings a check's own file may set, under these names.
constexpr std::string_view checkSettingPrefix = "check_";
// Each name here needs a row in the table under the prefix: "retries" sets what "check_retries"
// sets. check_log_lines is not among them, so a check's file cannot change it.
constexpr std::string_view checkOwnSettings[] = {"timeout", "retries", "interval",
                                                 "start_period"};

// Both ends are allowed. Text that is no number and a number out of range give the same empty
// result.
std::optional<int64_t> numberIn(std::string_view text, int64_t low, int64_t high) {
  auto n = parseCount(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// Sets SETTING's field in C from VALUE; false when VALUE is not valid.
bool apply(const Setting& setting, GuardConfig& c, std::string_view value) {
  // This comes before the path test, which would refuse "none" for having no leading slash. An
  // empty list is how the configuration says there is no program.
  if (setting.kind == Kind::program && value == "none") {
    (c.*std::get<std::vector<std::string> GuardConfig::*>(setting.field)).clear();
    return true;
  }
  if (setting.kind == Kind::command || setting.kind == Kind::program) {
    const std::vector<std::string_view> words = splitWords(value);
    // An empty value has no words and is refused here, before words[0] is read. Only the first
    // word must be absolute; those after it are arguments and are taken as they are.
    if (words.empty() || !words[0].starts_with('/')) return false;
    // What must start when no build can is no build of the boot directory.
    if (setting.kind == Kind::program &&
        (words[0].starts_with(std::string(bootDir) + "/") || words[0] == bootDir ||
         words[0].find("/../") != std::string_view::npos || words[0].ends_with("/..")))
      return false;
    // The whole list is replaced, so a later valid line for the same setting wins over an earlier
    // one.
    c.*std::get<std::vector<std::string> GuardConfig::*>(setting.field) =
        std::vector<std::string>(words.begin(), words.end());
    return true;
  }
  // The order of the two choices matters: the first stands for true in a flag and for disarm in
  // the handback, so swapping them in the table would turn the setting round.
  if (setting.kind == Kind::choice) {
    if (value != setting.choices[0] && value != setting.choices[1]) return false;
    const bool first = value == setting.choices[0];
    // get_if gives a pointer to the pointer to member, hence the two stars below: one reaches the
    // member pointer, the other applies it to c.
    if (auto flag = std::get_if<bool GuardConfig::*>(&setting.field))
      c.**flag = first;
    else
      c.*std::get<WatchdogHandback GuardConfig::*>(setting.field) =
          first ? WatchdogHandback::disarm : WatchdogHandback::init;
    return true;
  }
  // The range is checked before the value is narrowed to int below, so a count's upper limit in
  // the table has to fit an int.
  auto n = numberIn(value, setting.low, setting.high);
  if (!n) return false;
  if (auto count = std::get_if<int GuardConfig::*>(&setting.field))
    c.**count = static_cast<int>(*n);
  else
    c.*std::get<seconds GuardConfig::*>(setting.field) = seconds(*n);
  return true;
}

// The result points into the static table and stays valid for the whole run; an unknown name gives
// null.
const Setting* settingNamed(std::string_view name) {
  for (const Setting& s : settings)
    if (s.name == name) return &s;
  return nullptr;
}

// Call it only once the deadline and the grace are final, since it overwrites whatever timeout was
// there. A deadline of 120 and a grace of 100 give 120 + 100 + 60 = 280 seconds.
void followOthers(GuardConfig& c) {
  c.watchdogTimeout = c.confirmDeadline + c.rebootGrace + watchdogAfterForcedRestart;
}

// The configuration in the result is the defaults, from ConfigReading's own initializer; a caller
// that reads over something else must put that in its place.
ConfigReading refused(std::string complaint) {
  ConfigReading reading;
  reading.complaints.push_back(std::move(complaint));
  return reading;
}

}  // namespace

std::span<const Setting> settingsTable() { return settings; }

// The text has to read on from "is not" in a complaint, and the manual page's test looks for the
// same limits and choices.
std::string validValues(const Setting& setting) {
  const std::string range =
      std::to_string(setting.low) + " to " + std::to_string(setting.high);
  switch (setting.kind) {
    case Kind::count: return "a whole number from " + range;
    case Kind::seconds: return "a number of seconds from " + range;
    case Kind::choice:
      return std::string(setting.choices[0]) + " or " + std::string(setting.choices[1]);
    // A command has no limits to name and takes the sentence after the switch.
    case Kind::command: break;
    case Kind::program:
      return "none, or an absolute path outside " + std::string(bootDir) +
             ", optionally followed by arguments";
  }
  return "an absolute path, optionally followed by arguments";
}

// The defaults go through the same apply() as a file's values. The result is dropped, so a default
// text that is not valid would leave its field at zero or empty without a word. The watchdog
// timeout is skipped because its text is a formula, and is worked out last from the two values it
// follows.
GuardConfig defaultConfig() {
  GuardConfig c;
  for (const Setting& s : settings)
    if (s.name != watchdogTimeoutName) (void)apply(s, c, s.defaultText);
  followOthers(c);
  return c;
}

namespace {

// The settings file TEXT over START, with only the settings NAMED lets
// through (by their names in the file); WHERE names the file.
ConfigReading parseSettings(std::string_view text, const GuardConfig& start,
                            std::string_view fileName,
                            const std::function<const Setting*(std::string_view)>& named,
                            bool& watchdogTimeoutSet) {
  ConfigReading reading;
  // Settings the file does not name keep their values from start.
  reading.config = start;
  GuardConfig& c = reading.config;
  const std::string where = std::string(fileName) + " line ";
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line end takes all that is left, so the loop ends there; otherwise the
    // line end is removed with the line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before comments and blank lines are skipped, so that complaints give the line number
    // an editor shows.
    ++number;
    // A comment may begin anywhere in a line, so no value can contain a "#".
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = trimSpace(line);
    if (line.empty()) continue;
    // Only the first "=" divides the line; later ones belong to the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      reading.complaints.push_back(where + std::to_string(number) + ": " +
                                   quote(line) + " is not \"name = value\"; ignored");
      continue;
    }
    const std::string_view name = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    // The caller's function decides which names exist in this file; null makes the name unknown,
    // and reading goes on with the next line.
    const Setting* setting = named(name);
    if (setting == nullptr) {
      reading.complaints.push_back(where + std::to_string(number) +
                                   ": unknown setting " + quote(name) + "; ignored");
    } else if (!apply(*setting, c, value)) {
      reading.complaints.push_back(where + std::to_string(number) + ": " +
                                   std::string(name) + " = " + quote(value) +
                                   " is not " + validValues(*setting) + "; keeping " +
                                   (fileName == guardConfigPath
                                        ? std::string(setting->defaultText)
                                        : "the value of " + std::string(guardConfigPath)));
    } else if (name == watchdogTimeoutName) {
      // Set only when the value was taken: after a refused "watchdog_timeout = 0" the timeout
      // still follows the deadline and the grace.
      watchdogTimeoutSet = true;
    }
  }
  return reading;
}

}  // namespace

ConfigReading parseConfig(std::string_view text) {
  bool watchdogTimeoutSet = false;
  ConfigReading reading =
      parseSettings(text, defaultConfig(), guardConfigPath, settingNamed, watchdogTimeoutSet);
  // Done after the last line, because the deadline and the grace may stand anywhere in the file,
  // even after the other settings.
  if (!watchdogTimeoutSet) followOthers(reading.config);
  return reading;
}

ConfigReading parseCheckSettings(std::string_view text, const GuardConfig& config,
                                 std::string_view where) {
  // Maps "timeout" to the row check_timeout. The full name "check_timeout" is unknown in a check's
  // own file.
  auto named = [](std::string_view name) -> const Setting* {
    for (std::string_view own : checkOwnSettings)
      if (name == own) return settingNamed(std::string(checkSettingPrefix) + std::string(name));
    return nullptr;
  };
  // parseSettings() needs the flag, but no name let through here can set it. The watchdog timeout
  // is carried over from config as it is.
  bool unused = false;
  return parseSettings(text, config, where, named, unused);
}

namespace {

// The settings file PATH read over START (PARSE), or START and one
// complaint when it cannot be read or others than root may have written
// it; KEPT names what is used then ("the defaults").
ConfigReading loadSettings(const std::string& path, const GuardConfig& start,
                           std::string_view kept,
                           const std::function<ConfigReading(std::string_view)>& parse) {
  const std::string using_ = "; using " + std::string(kept);
  // Replaces the defaults that refused() returns with start, so that a bad file of one check
  // leaves the main configuration's values in force.
  auto refusedOver = [&](std::string complaint) {
    ConfigReading reading = refused(std::move(complaint));
    reading.config = start;
    return reading;
  };
  // Without waiting for a writer: a FIFO there must not hold the boot up.
  auto file = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    // A missing file is the normal case and brings no complaint.
    if (file.error().code == ENOENT) {
      ConfigReading none;
      none.config = start;
      return none;
    }
    return refusedOver("cannot read the settings: " + file.error().message + using_);
  }
  // The checks look at the file already open, so they and the reading below concern the same file
  // even if the path is replaced meanwhile.
  auto st = statOpenFile(file.value().get(), path);
  if (!st.ok()) return refusedOver("cannot read the settings: " + st.error().message + using_);
  // It names a command run as root at boot.
  if (st.value().st_uid != 0 || (st.value().st_mode & 022) != 0)
    return refusedOver(path + " may be written by others than root; ignored" + using_);
  // A FIFO opened without waiting gets this far and is turned away before anything is read from
  // it.
  if (!S_ISREG(st.value().st_mode))
    return refusedOver(path + " is not a regular file; ignored" + using_);
  // 65536 bytes. A larger file is reported as EFBIG, which gets a complaint of its own below, and
  // no part of it is used.
  constexpr size_t limit = 64 << 10;
  auto content = readWholeFile(file.value().get(), path, limit);
  if (!content.ok()) {
    if (content.error().code == EFBIG)
      return refusedOver(path + " is over 64 KiB; ignored" + using_);
    return refusedOver("cannot read the settings: " + content.error().message + using_);
  }
  return parse(content.value());
}

}  // namespace

ConfigReading loadConfig() {
  return loadSettings(std::string(guardConfigPath), defaultConfig(), "the defaults", parseConfig);
}

// config serves twice: as the result when the file is missing or refused, and as the base its
// lines are read over.
ConfigReading readCheckSettings(const std::string& path, const GuardConfig& config) {
  return loadSettings(path, config, "the values of " + std::string(guardConfigPath),
                      [&](std::string_view text) { return parseCheckSettings(text, config, path); });
}
