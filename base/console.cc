// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/console.h"

#include <unistd.h>

#include "base/sys.h"

// A console that cannot be written leaves nowhere to report it, so the
// action goes on without the line.
void printOut(std::string_view text) {
  (void)writeAll(STDOUT_FILENO, text, "standard output");
}

void printErr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text, "standard error");
}
