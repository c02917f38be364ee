// SPDX-License-Identifier: GPL-2.0-or-later
// The guard as process 1: it looks at the boot directory, decides what this
// boot is (decide.h), makes its few writes durable, arms what a trial needs,
// and replaces itself with the init, which keeps process ID 1. It never
// returns and never exits: process 1 must not.
#pragma once

#include <string>
#include <vector>

// ARGS and ENV as the kernel gave them; ARGS[0] is the guard's own path.
[[noreturn]] void bootAsProcessOne(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env);
