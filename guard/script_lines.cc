// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/script_lines.h"

// Wraps each value in single quotes and turns an inner ' into '\'', so it's becomes 'it'\''s'.
std::string formatScriptLines(const ScriptValues& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += name + "=" + quoted + "'\n";
  }
  return out;
}
