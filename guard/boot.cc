// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/boot.h"

#include <chrono>
#include <exception>

#include "base/sys.h"
#include "guard/arm.h"
#include "guard/boot_identity.h"
#include "guard/carry_out.h"
#include "guard/config.h"
#include "guard/decide.h"
#include "guard/kernel_log.h"
#include "guard/last_resort.h"
#include "guard/observe.h"
#include "guard/rescue_environment.h"

namespace {

// Gives the words that boot hands to setGuardActivity as each stage begins. The switch has no
// default, so a compiler that warns of unhandled enumerators points here when a stage is added.
const char* activityOf(BootStage stage) {
  switch (stage) {
    case BootStage::readingSettings: return "reading its settings";
    case BootStage::observing: return "looking at the boot directory";
    case BootStage::deciding: return "deciding";
    case BootStage::writing: return "writing its state";
    case BootStage::arming: return "arming";
    case BootStage::starting: return "starting the init";
  }
  return "booting";
}

// Tries PROGRAMS in the order of the plan. replaceProcess comes back only when it failed, so
// reaching the line after it means that this program did not start and the next one gets its turn.
[[noreturn]] void startFirstThatRuns(const std::vector<Program>& programs,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::vector<std::string>& rescueEnv) {
  for (const Program& program : programs) {
    // A program without arguments of its own takes the kernel's. The next line writes element 0,
    // so the list must hold at least one string; boot passes one empty string when it got none.
    std::vector<std::string> argv = program.argv.empty() ? args : program.argv;
    argv[0] = program.path;
    // The record is set for each program anew, from the untouched ENV: when the first fails and
    // the second starts, the init reads what it is itself, not what was tried before it.
    std::vector<std::string> programEnv = environmentWith(env, program.record);
    if (program.record.kind == BootKind::rescue)
      programEnv.insert(programEnv.end(), rescueEnv.begin(), rescueEnv.end());
    Error failed = replaceProcess(program.path, argv, programEnv);
    logLine(LogLevel::error, "cannot start " + program.path + ": " + failed.message);
  }
  logLine(LogLevel::error, "no init could be started; waiting here, as process 1 must not exit");
  for (;;) sleepFor(std::chrono::hours(24));
}

void boot(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const BootHooks& hooks) {
  // Sets the activity before calling the hook, so that a boot made to fail by the hook already
  // names the stage it failed in.
  auto stage = [&](BootStage next) {
    setGuardActivity(activityOf(next));
    if (hooks.atStage != nullptr) hooks.atStage(next);
  };
  stage(BootStage::readingSettings);
  const ConfigReading config = loadConfig();
  for (const std::string& complaint : config.complaints)
    logLine(LogLevel::error, complaint);

  stage(BootStage::observing);
  const BootScene scene = observeBootDir(config.config);
  if (!scene.stateProblem.empty())
    logLine(LogLevel::warning, scene.stateProblem + "; every build counts as unconfirmed");

  stage(BootStage::deciding);
  BootPlan plan = planBoot(scene);

  stage(BootStage::writing);
  // Fills in the plan in place, so it must run before the plan is moved into carryOut. From the
  // next line on, only the plan that carryOut returns counts.
  takeSwitchDigests(plan);
  plan = carryOut(std::move(plan), scene);

  stage(BootStage::arming);
  // A reference into the plan: the plan must hold at least one program here, and must not be
  // assigned again while FIRST is in use.
  const BootRecord& first = plan.programs.front().record;
  // Arming needs both a slot and a build to name. A plan that asks for it without them falls
  // through to the panic setting, if it carries one.
  if (plan.arm && first.slot && first.build) armTrial(config.config, *first.slot, *first.build);
  else if (plan.panicSeconds) setPanicRestart(std::chrono::seconds(*plan.panicSeconds));

  stage(BootStage::starting);
  const std::vector<std::string> rescueEnv =
      first.kind == BootKind::rescue ? rescueEnvironment(scene, plan) : std::vector<std::string>{};
  startFirstThatRuns(plan.programs, args.empty() ? std::vector<std::string>{""} : args, env,
                     rescueEnv);
}

}  // namespace

void bootAsProcessOne(const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const BootHooks& hooks) {
  // Process 1 must not end, whatever its own code does: nothing escapes.
  (void)bootIdAssignment();  // first, so that every path out hands it on
  try {
    const std::vector<std::string> withId = environmentWithBootId(env);
    // Must come before boot: the last resort gets its arguments and environment, with the boot ID
    // in it, while nothing has failed yet.
    prepareLastResort(args, withId);
    boot(args, withId, hooks);
  } catch (const std::exception& e) {
    startLastResort(e.what());
  } catch (...) {
    startLastResort("an exception of an unknown type");
  }
  // boot is not declared as never returning, so even a plain return from it ends in the last
  // resort.
  startLastResort("the boot returned");
}
