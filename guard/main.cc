// SPDX-License-Identifier: GPL-2.0-or-later
// slotflip-guard: started by the kernel as process 1, it counts trial boots
// of a build that is not yet confirmed and returns to the confirmed build
// when they are used up, then starts the init. Run from a shell, it
// confirms the booted build, adopts the running one, shows its state, or
// tells what the next boot would do.
#include <string>
#include <vector>

#include "base/console.h"
#include "base/sys.h"
#include "guard/boot.h"
#include "guard/check_command.h"
#include "guard/confirm.h"
#include "guard/history_command.h"
#include "guard/plan_command.h"
#include "guard/status.h"

namespace {

// The process number decides before any argument is looked at: process 1 hands its arguments and
// environment to bootAsProcessOne, while any other process runs one command. A command is matched
// against the whole list of words after the program's name, and its Status becomes the exit
// status. That is 0 for success, 1 for a command that failed, with its message printed, and 2 for
// words that match no command.
constexpr std::string_view toolVersion = SLOTFLIP_VERSION;  // from CMake

// PROGRAM is the name the guard was called by, so the init= line shows the path as the user typed
// it.
std::string usageText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p +
         " check | confirm | adopt | status [--script] | plan [--script] |\n"
         "       history [--script] | --version\n"
         "As process 1 (init=" + p + " on the kernel command line) it checks\n"
         "the build the live link names and starts it, or falls back.\n"
         "  check             run the health checks, and confirm this boot when\n"
         "                    every required one passes\n"
         "  confirm           mark the build this boot started as good, running\n"
         "                    no check\n"
         "  adopt             mark the build the live link names as good, when\n"
         "                    the guard keeps no state yet\n"
         "  status            the booted slot, the trial, confirmed builds and\n"
         "                    the last fallback; --script prints NAME=VALUE lines\n"
         "  plan              what the next boot would do, writing nothing;\n"
         "                    --script prints NAME=VALUE lines\n"
         "  history           what the guard did, boot by boot; --script prints\n"
         "                    an entry a line as NAME='VALUE' pairs\n";
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  std::vector<std::string> args(argv, argv + argc);
  if (isProcessOne()) {
    std::vector<std::string> env;
    // The environment ends at a null pointer; a null envp gives an empty list.
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    bootAsProcessOne(args, env);
  }
  const std::string program = args.empty() ? "slotflip-guard" : args[0];
  // argc may be 0, and then there is no first word to drop: the range to erase is empty and the
  // name above is the fixed one.
  args.erase(args.begin(), args.begin() + (args.empty() ? 0 : 1));

  // Every branch below either sets this or returns by itself, so the test at the end sees only
  // what a command gave.
  Status result;
  // Comparing the whole list makes both number and order of words count: "confirm now" or
  // "--script status" matches nothing and ends in the usage text.
  if (args == std::vector<std::string>{"confirm"}) {
    result = cmdConfirm();
  } else if (args == std::vector<std::string>{"check"}) {
    result = cmdCheck();
  } else if (args == std::vector<std::string>{"adopt"}) {
    result = cmdAdopt();
  } else if (args == std::vector<std::string>{"status"}) {
    result = cmdStatus(false);
  } else if (args == std::vector<std::string>{"status", "--script"}) {
    result = cmdStatus(true);
  } else if (args == std::vector<std::string>{"history"}) {
    result = cmdHistory(false);
  } else if (args == std::vector<std::string>{"history", "--script"}) {
    result = cmdHistory(true);
  } else if (args == std::vector<std::string>{"plan"}) {
    result = cmdPlan(false);
  } else if (args == std::vector<std::string>{"plan", "--script"}) {
    result = cmdPlan(true);
  } else if (args.size() == 1 && (args[0] == "--version" || args[0] == "-version")) {
    printOut("slotflip-guard " + std::string(toolVersion) + "\n");
    return 0;
  } else if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    // Help that was asked for is a success and goes to the normal output; the same text after a
    // wrong call goes to printErr with status 2.
    printOut(usageText(program));
    return 0;
  } else {
    printErr(usageText(program));
    return 2;
  }
  if (!result.ok()) {
    printErr("slotflip-guard: " + result.error().message + "\n");
    return 1;
  }
  return 0;
}
