// SPDX-License-Identifier: GPL-2.0-or-later
// The guard as process 1: it looks at the boot directory, decides what this
// boot is (decide.h), makes its few writes durable, arms what a trial needs,
// and replaces itself with the init, which keeps process ID 1. It never
// returns and never exits: process 1 must not. Whatever fails in it, it
// starts an init all the same (last_resort.h).
#pragma once

#include <string>
#include <vector>

#include "guard/decide.h"

enum class BootStage { readingSettings, observing, deciding, writing, arming, starting };

struct BootHooks {
  // Called as each stage begins, whether or not it has work to do: how a
  // test makes the boot fail at that stage. The shipped guard sets none.
  void (*atStage)(BootStage stage) = nullptr;
  // Called with the decision, before the guard acts on it: how a test makes
  // a guard decide otherwise than the one that started it.
  void (*decided)(BootPlan& plan) = nullptr;
};

// ARGS and ENV as the kernel gave them; ARGS[0] is the guard's own path.
[[noreturn]] void bootAsProcessOne(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   const BootHooks& hooks = {});
