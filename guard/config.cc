// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/sys.h"
#include "base/text.h"
#include "guard/build_id.h"
#include "guard/layout.h"

namespace {

std::optional<int64_t> numberIn(std::string_view text, int64_t low, int64_t high) {
  auto n = parseCount(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Sets one setting from VALUE; what a valid value is, when it is not.
std::optional<std::string> apply(GuardConfig& c, bool& deadlineSet,
                                 bool& watchdogTimeoutSet,
                                 std::string_view name, std::string_view value) {
  using std::chrono::seconds;
  if (name == "attempts") {
    auto n = numberIn(value, 1, 100);
    if (!n) return "a whole number from 1 to 100";
    c.attempts = static_cast<int>(*n);
  } else if (name == "confirm_deadline") {
    auto n = numberIn(value, 10, 86400);
    if (!n) return "a number of seconds from 10 to 86400";
    c.confirmDeadline = seconds(*n);
    deadlineSet = true;
  } else if (name == "watchdog") {
    if (value != "on" && value != "off") return "on or off";
    c.watchdog = value == "on";
  } else if (name == "watchdog_timeout") {
    auto n = numberIn(value, 1, 86400);
    if (!n) return "a number of seconds from 1 to 86400";
    c.watchdogTimeout = seconds(*n);
    watchdogTimeoutSet = true;
  } else if (name == "watchdog_handback") {
    if (value != "disarm" && value != "init") return "disarm or init";
    c.handback = value == "init" ? WatchdogHandback::init : WatchdogHandback::disarm;
  } else if (name == "panic_reboot") {
    auto n = numberIn(value, 1, 3600);
    if (!n) return "a number of seconds from 1 to 3600";
    c.panicReboot = seconds(*n);
  } else if (name == "reboot_grace") {
    auto n = numberIn(value, 1, 3600);
    if (!n) return "a number of seconds from 1 to 3600";
    c.rebootGrace = seconds(*n);
  } else if (name == "reboot_command") {
    std::vector<std::string> words = splitWords(value);
    if (words.empty() || !words[0].starts_with('/'))
      return "an absolute path, optionally followed by arguments";
    c.rebootCommand = std::move(words);
  } else {
    return std::string();  // an unknown name: no valid value
  }
  return std::nullopt;
}

std::string defaultOf(const GuardConfig& d, std::string_view name) {
  if (name == "attempts") return std::to_string(d.attempts);
  if (name == "confirm_deadline") return std::to_string(d.confirmDeadline.count());
  if (name == "watchdog") return d.watchdog ? "on" : "off";
  if (name == "watchdog_timeout") return "confirm_deadline + 60";
  if (name == "watchdog_handback") return "disarm";
  if (name == "panic_reboot") return std::to_string(d.panicReboot.count());
  if (name == "reboot_grace") return std::to_string(d.rebootGrace.count());
  std::string command;
  for (const std::string& w : d.rebootCommand) command += (command.empty() ? "" : " ") + w;
  return command;
}

}  // namespace

ConfigReading parseConfig(std::string_view text) {
  ConfigReading reading;
  GuardConfig& c = reading.config;
  const GuardConfig defaults;
  const std::string where = std::string(guardConfigPath) + " line ";
  bool deadlineSet = false, watchdogTimeoutSet = false;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = trimSpace(line);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      reading.complaints.push_back(where + std::to_string(number) + ": " +
                                   quote(line) + " is not \"name = value\"; ignored");
      continue;
    }
    const std::string_view name = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    if (auto wanted = apply(c, deadlineSet, watchdogTimeoutSet, name, value)) {
      if (wanted->empty())
        reading.complaints.push_back(where + std::to_string(number) +
                                     ": unknown setting " + quote(name) + "; ignored");
      else
        reading.complaints.push_back(where + std::to_string(number) + ": " +
                                     std::string(name) + " = " + quote(value) +
                                     " is not " + *wanted + "; keeping " +
                                     defaultOf(defaults, name));
    }
  }
  if (deadlineSet && !watchdogTimeoutSet)
    c.watchdogTimeout = c.confirmDeadline + std::chrono::seconds(60);
  return reading;
}

ConfigReading loadConfig() {
  const std::string path(guardConfigPath);
  auto file = openPath(path, O_RDONLY);
  if (!file.ok()) {
    if (file.error().code == ENOENT) return {};
    return {{}, {"cannot read the settings: " + file.error().message + "; using the defaults"}};
  }
  auto st = statOpenFile(file.value().get(), path);
  if (!st.ok())
    return {{}, {"cannot read the settings: " + st.error().message + "; using the defaults"}};
  // It names a command run as root at boot.
  if (st.value().st_uid != 0 || (st.value().st_mode & 022) != 0)
    return {{}, {path + " may be written by others than root; ignored, using the defaults"}};
  std::string content;
  char buf[4096];
  for (;;) {
    auto n = readSome(file.value().get(), buf, sizeof buf, path);
    if (!n.ok())
      return {{}, {"cannot read the settings: " + n.error().message + "; using the defaults"}};
    if (n.value() == 0) break;
    content.append(buf, n.value());
    if (content.size() > 65536)
      return {{}, {path + " is over 64 KiB; ignored, using the defaults"}};
  }
  return parseConfig(content);
}
