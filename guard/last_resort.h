// SPDX-License-Identifier: GPL-2.0-or-later
// What process 1 does when the guard's own code fails (an exception, a
// failed check of the C++ runtime, a fault such as SIGSEGV): it logs one line
// and starts the live link, then the slots, then the stock init, arming
// nothing more. Everything this needs is made ready before the guard does
// anything that could fail, so that it runs from a signal handler too, and
// process 1 never exits.
#pragma once

#include <string>
#include <vector>

// Makes the programs ready with ARGS (ARGS[0] is the guard's own path) and
// ENV, which they get with a record that names no slot, and catches the
// signals of a fault and std::terminate.
void prepareLastResort(const std::vector<std::string>& args,
                       const std::vector<std::string>& env);

// What the guard is doing, for the line: "deciding", ... A string that
// lives for the whole boot.
void setGuardActivity(const char* doing);

// Logs "the guard failed while DOING (WHAT); ..." and starts the first of
// the programs that runs; waits for ever when none does. In a child of
// process 1 (the deadline's watcher) it logs that the child ends, and ends
// it: a child never starts an init. Safe in a signal handler.
[[noreturn]] void startLastResort(const char* what) noexcept;
