// SPDX-License-Identifier: GPL-2.0-or-later
// Puts a complete, executable copy of a file at a destination in the boot
// directory so that the destination is never seen half-written: the content
// is staged under a temporary name, forced to disk, given its mode, and
// renamed over the destination in one step.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

// Errors are the file system's, unchanged; callers wrap them.
Status atomicCopy(const std::string& src, const std::string& dst);

// A copy of SRC at DST, MODE given, for a file outside the boot directory:
// staged under STAGING (in DST's directory), synced, renamed over DST, and
// the directory synced. A failure leaves DST as it was and removes STAGING.
Status copyFileDurably(const std::string& src, const std::string& staging,
                       const std::string& dst, mode_t mode);
