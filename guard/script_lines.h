// SPDX-License-Identifier: GPL-2.0-or-later
// The NAME='VALUE' lines of `status --script` and `plan --script`, quoted
// for the shell, so that a script may source them.
#pragma once

#include <string>
#include <utility>
#include <vector>

using ScriptValues = std::vector<std::pair<std::string, std::string>>;

// One line per value, each ending in a line feed.
std::string formatScriptLines(const ScriptValues& values);
