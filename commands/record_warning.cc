// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/record_warning.h"

#include "base/console.h"

// Reports the error on standard error and returns nothing, so callers carry on.
void warnRecordNotRewritten(const Error& error) {
  printErr("WARNING: failed to update slot file: " + error.message + "\n");
}
