// SPDX-License-Identifier: GPL-2.0-or-later
// slotflip: keeps the init program in an A/B arrangement and switches
// between the two copies safely.
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/options.h"
#include "commands/commands.h"

namespace {

// Turns the command line into at most one action and an exit code. Help and malformed input end
// the run before any action, and -version is answered next, so it wins over actions given beside
// it. The chosen action's Status then becomes 0 or 1, while 2 is kept for malformed arguments.
constexpr std::string_view toolVersion = SLOTFLIP_VERSION;  // from CMake

// The first match wins, so "-rollback -setup" runs only the setup. `chosen` separates a run
// without an action from a successful one, as both return success(); an empty update path counts
// as no action.
Status runAction(const Options& options, bool& chosen) {
  chosen = true;
  if (options.setup) return cmdSetup();
  if (!options.update.empty()) return cmdUpdate(options.update);
  if (options.rollback) return cmdRollback();
  if (options.status) return cmdStatus();
  chosen = false;
  return success();
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "";
  // With argc 0 both ends are argv, which gives an empty list instead of a reversed range.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParseOutcome::help:
      printErr(usageText(program));
      return 0;
    case ParseOutcome::malformed:
      printErr(parsed.complaint + "\n" + usageText(program));
      return 2;
    case ParseOutcome::ok:
      break;
  }

  if (parsed.options.version) {
    printOut("slotflip " + std::string(toolVersion) + "\n");
    return 0;
  }
  bool chosen = false;
  Status result = runAction(parsed.options, chosen);
  if (!chosen) {
    printErr(usageText(program));
    return 1;
  }
  if (!result.ok()) {
    printErr("ERROR: " + result.error().message + "\n");
    return 1;
  }
  return 0;
}
