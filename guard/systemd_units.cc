// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/systemd_units.h"

#include <sys/wait.h>

#include <chrono>

#include "base/sys.h"
#include "base/text.h"
#include "guard/layout.h"

namespace {

// Finds out which units required by boot-complete.target have failed, by running systemctl twice:
// once for the names of the required units, once for the state of each. askSystemctl runs the
// child and bounds its time and output; the two parsers work on plain text and need no systemd.
constexpr std::string_view target = "boot-complete.target";
// systemctl answers at once; one that does not must not hold the checks.
constexpr std::chrono::seconds answerLimit{20};
// Checked before each read, so the text can pass it by less than one 4096-byte buffer. Reaching it
// counts as a failed answer, not as a shortened one.
constexpr size_t answerSize = 1 << 20;

// What ARGS of systemctl print, when it exits with status 0 in time.
Result<std::string> askSystemctl(const std::vector<std::string>& args) {
  const std::string path(systemctlPath);
  auto pipe = makePipe();
  if (!pipe.ok()) return pipe.error();
  std::vector<std::string> argv = {path, "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  GroupStart start{path, argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD_COLORS=0"},
                   pipe.value().write.get(), ""};
  auto pid = startInOwnGroup(start);
  // The parent must drop its own write end, or the pipe would never report end of file and each
  // call would last until the limit.
  pipe.value().write.close();
  if (!pid.ok()) return pid.error();
  std::string out;
  const auto until = sinceBoot() + answerLimit;
  bool open = true;
  // Bounded by answerLimit.
  while (open && sinceBoot() < until && out.size() < answerSize) {
    auto readable = awaitReadable(pipe.value().read.get(), until - sinceBoot());
    if (!readable.ok()) break;
    if (!readable.value()) continue;
    char buf[4096];
    auto n = readSome(pipe.value().read.get(), buf, sizeof buf, path);
    // End of file and a read error both end the loop here; the exit status then decides whether
    // the text is used.
    if (!n.ok() || n.value() == 0) open = false;
    else out.append(buf, n.value());
  }
  // Still open means that the time or size limit was reached or the wait failed. The group is
  // killed before waitChild, which could otherwise wait on a child that does not end.
  if (open) killGroup(pid.value());
  auto status = waitChild(pid.value());
  if (!status.ok()) return status.error();
  if (open) return errorf(path + " did not answer within " +
                          std::to_string(answerLimit.count()) + " s");
  if (!WIFEXITED(status.value()) || WEXITSTATUS(status.value()) != 0)
    return errorf(path + " failed");
  return out;
}

}  // namespace

// Only tests that the name exists; a link counts without being followed.
bool systemdRuns() { return lstatPath(std::string(systemdRunDir)).ok(); }

std::vector<std::string> parseRequires(const std::string& showRequires) {
  std::vector<std::string> units;
  for (std::string_view word : splitWords(trimSpace(showRequires))) units.emplace_back(word);
  return units;
}

std::vector<FailedUnit> parseFailedUnits(const std::string& showUnits) {
  std::vector<FailedUnit> failed;
  FailedUnit unit;
  bool isFailed = false;
  // Judges a unit once its whole block is read, so the properties may come in any order. Blocks
  // without an Id are dropped, and a repeated empty line adds nothing.
  auto flush = [&] {
    if (isFailed && !unit.name.empty()) failed.push_back(unit);
    unit = {};
    isFailed = false;
  };
  std::string_view text = showUnits;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) {
      flush();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Id") unit.name = value;
    else if (key == "ActiveState") isFailed = value == "failed";
    else if (key == "Result") unit.result = value;
  }
  // The last block may have no empty line after it.
  flush();
  return failed;
}

Result<std::vector<FailedUnit>> failedRequiredUnits() {
  auto required = askSystemctl({"show", "-p", "Requires", "--value", std::string(target)});
  if (!required.ok()) return wrap("cannot ask systemd which checks failed", required.error());
  const std::vector<std::string> units = parseRequires(required.value());
  // Needed because systemctl show without unit names describes the manager itself instead of any
  // unit.
  if (units.empty()) return std::vector<FailedUnit>{};
  std::vector<std::string> args = {"show", "-p", "Id", "-p", "ActiveState", "-p", "Result"};
  args.insert(args.end(), units.begin(), units.end());
  auto shown = askSystemctl(args);
  if (!shown.ok()) return wrap("cannot ask systemd which checks failed", shown.error());
  return parseFailedUnits(shown.value());
}
