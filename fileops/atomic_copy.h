// SPDX-License-Identifier: GPL-2.0-or-later
// Puts a complete, executable copy of a file at a destination in the boot
// directory so that the destination is never seen half-written: the content
// is staged under a temporary name, forced to disk, given its mode, and
// renamed over the destination in one step.
#pragma once

#include <string>

#include "base/error.h"

// Errors are the file system's, unchanged; callers wrap them.
Status atomicCopy(const std::string& src, const std::string& dst);
