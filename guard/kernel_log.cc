// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/kernel_log.h"

#include <fcntl.h>

#include <string>

#include "base/console.h"
#include "base/sys.h"
#include "guard/layout.h"

void logLine(LogLevel level, std::string_view text) {
  std::string line = "slotflip-guard: ";
  line += text;
  line += '\n';
  // Opened for each line: a line is rare, and the descriptor must not reach
  // the init.
  auto kmsg = openPath(std::string(kernelLogPath), O_WRONLY | O_APPEND);
  if (kmsg.ok()) {
    // The kernel takes each write as one record, its level in front.
    std::string record = "<";
    record += std::to_string(static_cast<int>(level));
    record += '>';
    record += line;
    if (writeAll(kmsg.value().get(), record, kernelLogPath).ok()) return;
  }
  printErr(line);
}
