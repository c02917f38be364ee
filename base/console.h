// SPDX-License-Identifier: GPL-2.0-or-later
// Console output. Every message goes straight to its descriptor with
// write(2): nothing waits in a buffer, so the tool's lines and a trial
// child's lines reach a shared pipe or file in the order they happened.
#pragma once

#include <string_view>

void printOut(std::string_view text);
void printErr(std::string_view text);
