// SPDX-License-Identifier: GPL-2.0-or-later
// Lines for the kernel log, where what the guard did at boot stays readable
// afterwards (dmesg, the journal) and shows on the console. Before /dev is
// mounted there is no kernel log device, and the lines go to standard error,
// which is the console for process 1.
#pragma once

#include <string_view>

enum class LogLevel { error = 3, warning = 4, notice = 5 };

// One record "slotflip-guard: TEXT" at LEVEL.
void logLine(LogLevel level, std::string_view text);
