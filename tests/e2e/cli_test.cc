// SPDX-License-Identifier: GPL-2.0-or-later
// The command line seen from outside: which action a given argument list
// runs, and the exact usage, complaint and version texts with their exit
// statuses. The boot directory is empty, so every action that does run
// shows a short, fixed dialogue and must leave the directory empty.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/boot_snapshot.h"
#include "support/case_name.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  RunResult expected;
};

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name << " " << ::testing::PrintToString(c.args);
}

std::string usage() { return usageText(slotflipPath()); }

RunResult showsHelp() { return {.exitCode = 0, .err = usage()}; }
RunResult choosesNothing() { return {.exitCode = 1, .err = usage()}; }
RunResult complains(const std::string& line) {
  return {.exitCode = 2, .err = line + "\n" + usage()};
}
RunResult printsVersion() { return {.exitCode = 0, .out = kVersionLine}; }

// Each action's dialogue in an empty boot directory.
const std::string kNeitherLinkNorRecord =
    bothInvalid("no such file or directory", kRecordMissing);
RunResult runsStatus() {
  return {.exitCode = 0,
          .out = statusHead(unknownActiveLine(kNeitherLinkNorRecord), "") +
                 slotNotFound("a") + slotNotFound("b")};
}
RunResult runsRollback() {
  return {.exitCode = 1,
          .out = kRollbackTitle,
          .err = error(kNeitherLinkNorRecord)};
}
RunResult runsUpdate(const std::string& path) {
  return {.exitCode = 1,
          .out = updateTitle(path),
          .err = error("binary not found: " + path)};
}
RunResult runsSetup() {
  return {.exitCode = 1,
          .out = kSetupHeading,
          .err = error("init not found at /usr/orvanta/boot/init: lstat "
                       "/usr/orvanta/boot/init: no such file or directory")};
}

// Which word means true or false is the parser's, and its own tests try
// every one; here one of each shows what the program does with the value.
std::vector<CliCase> cliCases() {
  return {
      // Help: parsing ends at the request, whatever came before or after.
      {"help_h", {"-h"}, showsHelp()},
      {"help_word", {"-help"}, showsHelp()},
      {"help_two_dashes", {"--help"}, showsHelp()},
      {"help_with_value", {"-h=x"}, showsHelp()},
      {"help_word_false", {"-help=false"}, showsHelp()},
      {"help_after_version", {"-version", "-h"}, showsHelp()},
      {"help_after_status", {"-status", "-h"}, showsHelp()},
      {"help_before_bogus", {"-h", "-bogus"}, showsHelp()},

      // Version wins over everything that follows it.
      {"version", {"-version"}, printsVersion()},
      {"version_two_dashes", {"--version"}, printsVersion()},
      {"version_true", {"-version=true"}, printsVersion()},
      {"version_before_setup", {"-version", "-setup"}, printsVersion()},
      {"version_after_all",
       {"-status", "-rollback", "-update", "/x", "-setup", "-version"},
       printsVersion()},
      {"version_later_value", {"-version=false", "-version"}, printsVersion()},

      // Priority among the actions: setup, update, rollback, status.
      {"setup_before_update", {"-setup", "-update", "/x"}, runsSetup()},
      {"update_before_rollback",
       {"-rollback", "-update", "/x", "-status"}, runsUpdate("/x")},
      {"rollback_before_status", {"-status", "-rollback"}, runsRollback()},
      {"rollback_two_dashes", {"--rollback"}, runsRollback()},

      // -update takes the next argument whatever it looks like.
      {"update_takes_option_as_path", {"-update", "-status"},
       runsUpdate("-status")},
      {"update_equals", {"-update=/missing/new-init"},
       runsUpdate("/missing/new-init")},
      {"update_later_value", {"-update", "/first", "-update", "/second"},
       runsUpdate("/second")},
      {"update_relative_path", {"--update", "new-init"},
       runsUpdate("new-init")},
      {"update_empty_then_status", {"-update=", "-status"}, runsStatus()},

      // Status, and where parsing stops without error.
      {"status", {"-status"}, runsStatus()},
      {"status_two_dashes", {"--status"}, runsStatus()},
      {"status_then_word", {"-status", "extra"}, runsStatus()},
      {"status_then_false_word", {"-status", "false"}, runsStatus()},
      {"status_then_double_dash", {"-status", "--", "-rollback"}, runsStatus()},
      {"status_then_lone_dash", {"-status", "-", "-rollback"}, runsStatus()},
      {"status_later_true", {"-status=false", "-status"}, runsStatus()},
      {"version_false_then_status", {"-version=false", "-status"}, runsStatus()},

      // No action chosen.
      {"no_arguments", {}, choosesNothing()},
      {"status_false", {"-status=false"}, choosesNothing()},
      {"update_empty", {"-update="}, choosesNothing()},
      {"word_before_status", {"extra", "-status"}, choosesNothing()},
      {"lone_dash_before_status", {"-", "-status"}, choosesNothing()},
      {"double_dash_before_status", {"--", "-status"}, choosesNothing()},
      {"status_later_false", {"-status=true", "-status=false"},
       choosesNothing()},
      {"all_false",
       {"-rollback=0", "-setup=F", "-status=FALSE", "-version=False"},
       choosesNothing()},

      // Malformed: one complaint, the usage, exit 2, and no action at all.
      {"undefined", {"-bogus"}, complains("flag provided but not defined: -bogus")},
      {"undefined_with_value", {"--bogus=1"},
       complains("flag provided but not defined: -bogus")},
      {"undefined_value_with_equals", {"-no=such=thing"},
       complains("flag provided but not defined: -no")},
      {"names_are_case_sensitive", {"-Status"},
       complains("flag provided but not defined: -Status")},
      {"three_dashes", {"---x"}, complains("bad flag syntax: ---x")},
      {"dash_equals", {"-=x"}, complains("bad flag syntax: -=x")},
      {"two_dashes_equals", {"--=x"}, complains("bad flag syntax: --=x")},
      {"update_last", {"-update"}, complains("flag needs an argument: -update")},
      {"update_last_after_status", {"-status", "--update"},
       complains("flag needs an argument: -update")},
      {"boolean_maybe", {"-status=maybe"},
       complains("invalid boolean value \"maybe\" for -status: parse error")},
      {"boolean_empty", {"-status="},
       complains("invalid boolean value \"\" for -status: parse error")},
      {"boolean_mixed_case", {"--rollback=tRUE"},
       complains("invalid boolean value \"tRUE\" for -rollback: parse error")},
      {"boolean_value_quoted", {"-setup=\"x\\"},
       complains("invalid boolean value \"\\\"x\\\\\" for -setup: parse error")},
      {"version_then_undefined", {"-version", "-bogus"},
       complains("flag provided but not defined: -bogus")},
      {"status_then_undefined", {"-status", "-bogus"},
       complains("flag provided but not defined: -bogus")},
      {"undefined_then_help", {"-bogus", "-h"},
       complains("flag provided but not defined: -bogus")},
  };
}

class Cli : public BootDir, public ::testing::WithParamInterface<CliCase> {};

TEST_P(Cli, RunsTheChosenActionOnly) {
  const CliCase& c = GetParam();
  EXPECT_EQ(run(c.args), c.expected);
  EXPECT_EQ(snapshotBoot(), BootSnapshot{});
}

INSTANTIATE_TEST_SUITE_P(Options, Cli, ::testing::ValuesIn(cliCases()),
                         caseName<CliCase>);

using CliEntry = BootDir;

TEST_F(CliEntry, UsageNamesTheProgramAsInvoked) {
  for (std::string argv0 : {"slotflip", "/usr/sbin/slotflip", "./my slot", ""}) {
    SCOPED_TRACE("argv[0] = " + argv0);
    RunOptions options;
    options.argv0 = argv0;
    EXPECT_EQ(run({}, options),
              (RunResult{.exitCode = 1, .err = usageText(argv0)}));
    EXPECT_EQ(run({"-help"}, options),
              (RunResult{.exitCode = 0, .err = usageText(argv0)}));
    EXPECT_EQ(run({"-x"}, options),
              (RunResult{.exitCode = 2,
                         .err = "flag provided but not defined: -x\n" +
                                usageText(argv0)}));
  }
}

}  // namespace
}  // namespace e2e
