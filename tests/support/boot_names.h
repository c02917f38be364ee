// SPDX-License-Identifier: GPL-2.0-or-later
// The names in the boot directory: the one list of names an action may leave
// there, the names the tool stages new copies and links under, and a way to
// compare texts that hold them: the random number in a staging copy's name
// is hidden only once it is proven to be a decimal unsigned 32-bit value.
#pragma once

#include <string>
#include <string_view>

#include "support/process.h"

namespace support {

// ".init-tmp-" and digits: a staging copy, which the next copy clears.
bool isCopyStagingName(std::string_view name);
bool isLinkStagingName(std::string_view name);  // ".init-link-tmp"

// A file the boot guard replaces whole (its state, its history), its
// staging name (".tmp" added), or either moved aside because it blocked the
// write (".unusable.N", N a number from 1).
bool isGuardFileName(std::string_view name);

// Whether NAME is one an action may leave in the boot directory, however it
// ends: the live link, the slots, the record, the boot guard's state, their
// staging names and what the guard moved aside. A program that writes its
// own names there adds them to this list.
bool isKnownBootName(std::string_view name);

// TEXT with every ".init-tmp-" followed by a valid random number (decimal,
// no leading zero, at most 4294967295) shown as ".init-tmp-N". Anything
// else after the prefix is left as it is, so a comparison shows it.
std::string hideStagingNumbers(std::string_view text);

// A run's output with staging numbers hidden in both streams.
RunResult withStagingNumbersHidden(RunResult result);

}  // namespace support
