// SPDX-License-Identifier: GPL-2.0-or-later
// `history`: the story of the device's boots (history.h), oldest first,
// one line an entry: for a person, or as the NAME='VALUE' pairs the file
// keeps (`history --script`).
#pragma once

#include "base/error.h"

// Fails only when the history is there but cannot be read.
Status cmdHistory(bool forScripts);
