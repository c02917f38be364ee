// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/boot.h"

#include <chrono>

#include "base/sys.h"
#include "base/text.h"
#include "commands/activate.h"
#include "fileops/digest.h"
#include "guard/arm.h"
#include "guard/config.h"
#include "guard/decide.h"
#include "guard/kernel_log.h"
#include "guard/layout.h"
#include "guard/writable_boot_dir.h"

namespace {

BootScene observeBootDir(int attempts) {
  BootScene scene;
  scene.attempts = attempts;
  auto link = readLiveLink();
  if (!link.ok())
    scene.linkProblem = link.error().message;
  else if (!link.value().slot)
    scene.linkProblem = "it names " + quote(link.value().text);
  else
    scene.linkSlot = link.value().slot;
  for (Slot slot : {Slot::a, Slot::b}) {
    const size_t i = slot == Slot::a ? 0 : 1;
    auto build = observeBuild(slotPath(slot));
    if (build.ok())
      scene.builds[i] = build.value();
    else
      scene.buildProblems[i] = build.error().message;
  }
  auto state = readState();
  if (!state.ok())
    logLine(LogLevel::warning, state.error().message + "; every build counts as unconfirmed");
  else if (state.value())
    scene.state = *state.value();
  scene.now = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (scene.linkSlot) {
    const std::string path = slotPath(*scene.linkSlot);
    scene.digestOfLinkBuild = [path] {
      auto digest = fileHash(path);
      return digest.ok() ? digest.value() : std::string();
    };
  }
  return scene;
}

void logNotes(const BootPlan& plan) {
  const bool routine = plan.kind == BootKind::confirmed || plan.kind == BootKind::trial;
  for (const std::string& note : plan.notes)
    logLine(routine ? LogLevel::notice : LogLevel::error, note);
}

// The plan's writes and switch, in order, each logged as it fails. A
// failure before the init is chosen for good gives the plan that writes
// nothing. The decision is in the log before the first write, so that a
// power cut during the writes shows where it fell.
BootPlan carryOut(BootPlan plan, const BootScene& scene) {
  logNotes(plan);
  auto fallBackTo = [&](const std::string& why) {
    BootPlan instead = planWithoutWrites(scene, why);
    logNotes(instead);
    return instead;
  };
  WritableBootDir dir;
  if (plan.before) {
    if (Status written = dir.run([&] { return writeState(*plan.before); });
        !written.ok())
      return fallBackTo(written.error().message);
  }
  if (plan.switchTo) {
    Result<Activation> activated = errorf("");
    Status switched = dir.run([&] {
      activated = activateSlot(*plan.switchTo);
      return activated.status();
    });
    if (!switched.ok()) return fallBackTo(switched.error().message);
    if (activated.value().staleRecord)
      logLine(LogLevel::warning, "the slot record was not rewritten: " +
                                     activated.value().staleRecord->message);
  }
  if (plan.after) {
    if (Status written = dir.run([&] { return writeState(*plan.after); });
        !written.ok())
      logLine(LogLevel::warning,
              "cannot record that the fallback is done: " + written.error().message);
  }
  return plan;
}

[[noreturn]] void startFirstThatRuns(const std::vector<Program>& programs,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  for (const Program& program : programs) {
    std::vector<std::string> argv = args;
    argv[0] = program.path;
    Error failed =
        replaceProcess(program.path, argv, environmentWith(env, program.record));
    logLine(LogLevel::error, "cannot start " + program.path + ": " + failed.message);
  }
  logLine(LogLevel::error, "no init could be started; waiting here, as process 1 must not exit");
  for (;;) sleepFor(std::chrono::hours(24));
}

}  // namespace

void bootAsProcessOne(const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  ConfigReading config = loadConfig();
  for (const std::string& complaint : config.complaints)
    logLine(LogLevel::error, complaint);
  const BootScene scene = observeBootDir(config.config.attempts);
  const BootPlan plan = carryOut(planBoot(scene), scene);
  if (plan.arm)
    armTrial(config.config, *scene.linkSlot, *scene.buildIn(*scene.linkSlot));
  startFirstThatRuns(plan.programs, args.empty() ? std::vector<std::string>{""} : args,
                     env);
}
