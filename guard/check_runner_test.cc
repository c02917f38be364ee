// SPDX-License-Identifier: GPL-2.0-or-later
// The runner's semantics, as a table of checks: how each ends, what it
// leaves (nothing), how often it runs, and what reaches the log.
#include "guard/check_runner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sys.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using Kind = TrialEnd::Kind;

// One check and what must come of it. The defaults describe a script run once, with a second to
// finish and no retries. The fields kind, value and firstLine are compared only when passed is
// false, so rows that pass leave them out.
struct Row {
  std::string what;
  std::string script;  // its body; DIR stands for the test's folder
  CheckLimits limits{1s, 0, 0s, 0s};
  std::optional<std::chrono::seconds> deadlineIn = std::nullopt;  // from now
  bool passed = false;
  Kind kind = Kind::exit;
  // Its meaning goes with kind: the exit status, the signal's number, the timeout in seconds, or
  // for a deadline the clock's deadlineAfter.
  int64_t value = 0;
  int runs = 1;
  std::string firstLine = "";
  std::vector<std::string> log = {};  // lines that must be among the log's
};

// The search starts again from the front after each replacement, so dir must not contain "DIR"
// itself, or the loop would not end.
std::string replaced(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

// No pid file means the script left nothing to look for, and counts as not alive.
bool alive(const std::string& pidFile) {
  if (!support::exists(pidFile)) return false;
  const std::string pid = support::fileContent(pidFile);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process that
  // nobody has reaped still exists, so the runner must reap what it kills for this to be false.
  // stoi stops at the line end that echo wrote.
  return ::kill(std::stoi(pid), 0) == 0;
}

TEST(CheckRunner, EachCheckEndsAsItsLimitsSayAndLeavesNothing) {
  const std::vector<Row> rows = {
      {.what = "a pass", .script = "exit 0\n", .passed = true},
      {.what = "a failure", .script = "echo 'no carrier'; echo more; exit 3\n", .value = 3,
       .firstLine = "no carrier", .log = {"check t: no carrier", "check t: more"}},
      {.what = "a signal", .script = "kill -TERM $$\n", .kind = Kind::signal, .value = SIGTERM},
      {.what = "what it gets", .script = "read x; echo \"in=$? at=$(pwd) env=$SLOTFLIP_X\"; exit 1\n",
       .value = 1, .firstLine = "in=1 at=/ env=y"},
      {.what = "a timeout", .script = "echo started; exec sleep 30\n", .kind = Kind::timeout,
       .value = 1, .firstLine = "started"},
      {.what = "a hanging child in its group",
       .script = "sleep 30 & echo $! > DIR/left; wait\n", .kind = Kind::timeout, .value = 1},
      {.what = "a child that left the group and holds the output",
       .script = "setsid sh -c 'echo $$ > DIR/left; exec sleep 30' &\nsleep 0.2\nexit 0\n",
       .passed = true, .log = {"check t: left 1 process running; killed"}},
      {.what = "a child that left the group and let the output go",
       .script = "setsid sh -c 'echo $$ > DIR/left; exec sleep 30' >/dev/null 2>&1 &\n"
                 "sleep 0.2\nexit 0\n",
       .passed = true},
      {.what = "a grandchild that left the group, its parent still running",
       .script = "sh -c 'setsid sh -c \"echo \\$\\$ > DIR/left; exec sleep 30\" "
                 ">/dev/null 2>&1 & exec sleep 30' >/dev/null 2>&1 &\nsleep 0.2\nexec sleep 30\n",
       .kind = Kind::timeout, .value = 1},
      {.what = "passes at its third run, two retries",
       .script = "echo x >> DIR/runs; [ $(wc -l < DIR/runs) -ge 3 ]\n",
       .limits = {1s, 2, 0s, 0s}, .passed = true, .runs = 3,
       .log = {"check t failed: exit status 1; trying again in 0 s"}},
      {.what = "fails at its second run, one retry",
       .script = "echo x >> DIR/runs; [ $(wc -l < DIR/runs) -ge 3 ]\n",
       .limits = {1s, 1, 0s, 0s}, .value = 1, .runs = 2},
      {.what = "within the start period a failure uses no retry",
       .script = "echo x >> DIR/runs; [ $(wc -l < DIR/runs) -ge 3 ]\n",
       .limits = {1s, 0, 0s, 10s}, .passed = true, .runs = 3,
       .log = {"check t failed: exit status 1; within its start period, trying again in 1 s"}},
      {.what = "still running at the deadline", .script = "exec sleep 30\n",
       .limits = {10s, 3, 0s, 0s}, .deadlineIn = 1s, .kind = Kind::deadline, .value = 300},
      {.what = "no retry that would end past the deadline", .script = "exit 4\n",
       .limits = {10s, 3, 5s, 0s}, .deadlineIn = 2s, .value = 4},
      {.what = "many lines, a few logged",
       .script = "printf 'a\\033[1mb\\r\\n2\\n3\\n4\\n'\nexit 1\n", .value = 1,
       .firstLine = "a?[1mb?",
       .log = {"check t: a?[1mb?", "check t: 2", "check t: 2 more lines not logged"}},
  };
  // Each row gets its own folder: a "runs" file left by an earlier row would already hold lines,
  // and a check meant to pass at its third run would pass sooner.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    support::ScratchDir dir;
    const std::string path = dir / "check";
    support::putFile(path, "#!/bin/sh\n" + replaced(row.script, dir.path()), 0755);
    std::vector<std::string> log;
    // Two lines of output per run: the row that prints four sees "1" and "2" style lines cut
    // there, with the other 2 reported as not logged.
    RunnerOutput out{[&](LogLevel, const std::string& line) { log.push_back(line); }, 2};
    // The rows using setsid need this: a process that left the group can be found again only
    // because it is handed to this process when its parent ends.
    prepareRunner(out);
    // The start period counts from here. The 300 s is only the figure reported for a deadline,
    // which is why the deadline row expects the value 300 though its deadline is one second away.
    RunnerClock clock{sinceBoot(), std::nullopt, 300s};
    if (row.deadlineIn) clock.deadline = sinceBoot() + *row.deadlineIn;
    // The environment is passed whole, so PATH must be given for the scripts to find sleep, setsid
    // and wc.
    const CheckJob job{"t", "check t", path, {"PATH=/usr/bin:/bin", "SLOTFLIP_X=y"}, row.limits};
    // The scripts that hang sleep for 30 s, so a time under 20 s shows that they were cut short.
    const auto before = sinceBoot();
    const CheckOutcome outcome = runCheck(job, clock, out);
    const auto took = sinceBoot() - before;

    EXPECT_EQ(outcome.passed, row.passed);
    EXPECT_EQ(outcome.runs, row.runs);
    if (!row.passed) {
      EXPECT_EQ(outcome.end.kind, row.kind);
      EXPECT_EQ(outcome.end.value, row.value);
      EXPECT_EQ(outcome.end.check, "t");
      EXPECT_EQ(outcome.end.line, row.firstLine);
    }
    // A check killed at a limit of one second is not waited for.
    EXPECT_LT(took, 20s);
    EXPECT_FALSE(alive(dir / "left")) << "a process the check started still runs";
    // The lines are looked for one by one, in no set order, and others may stand between them.
    for (const std::string& line : row.log)
      EXPECT_NE(std::find(log.begin(), log.end(), line), log.end())
          << line << "\nlog:\n" << ::testing::PrintToString(log);
  }
}

// With no file at the path, the start itself fails. That must be told apart from a program that
// ran and exited with a status, and carry the system's reason.
TEST(CheckRunner, AProgramThatCannotStartFailsAndSaysWhy) {
  std::vector<std::string> log;
  RunnerOutput out{[&](LogLevel, const std::string& line) { log.push_back(line); }, 2};
  const CheckJob job{"t", "check t", "/nonexistent/check", {}, {1s, 0, 0s, 0s}};
  const CheckOutcome outcome = runCheck(job, RunnerClock{sinceBoot(), std::nullopt, 300s}, out);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.end.kind, Kind::unstarted);
  EXPECT_EQ(describeEnd(outcome.end),
            "could not be started: fork/exec /nonexistent/check: no such file or directory");
}

TEST(CheckRunner, TheWorstCaseCountsEveryRunAndTheStartPeriod) {
  // A single run of 10 s; without a retry the interval is never waited for.
  EXPECT_EQ(worstCase({10s, 0, 5s, 0s}), 10s);
  // Three runs of 10 s with two waits of 5 s between them: 30 + 10.
  EXPECT_EQ(worstCase({10s, 2, 5s, 0s}), 40s);
  // Runs of 10 s and waits of 5 s until the start period of 20 s is over.
  EXPECT_EQ(worstCase({10s, 1, 5s, 20s}), 30s + 25s);
  // The run from 0 to 10 s started within the period and is free. The wait after it is one second
  // although the interval is 0, so the run that counts goes from 11 to 21 s.
  EXPECT_EQ(worstCase({10s, 0, 0s, 5s}), 11s + 10s);
  // A check that starts after the start period has no run within it.
  EXPECT_EQ(worstCase({10s, 1, 5s, 20s}, 30s), 30s + 25s);
}

}  // namespace
