// SPDX-License-Identifier: GPL-2.0-or-later
// What -update and -rollback say when they switched the live link but could
// not rewrite the slot record (fileops/activate_slot.h).
#pragma once

#include "base/error.h"

// "WARNING: failed to update slot file: <lower>", on standard error.
void warnRecordNotRewritten(const Error& error);
