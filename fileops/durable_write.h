// SPDX-License-Identifier: GPL-2.0-or-later
// Replaces a small file so that a power cut at any moment leaves either the
// whole old content or the whole new one, and so that the new one is on
// disk when the call returns.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// DATA is written and synced under STAGING (in the same directory), renamed
// over PATH, and the directory synced. A failure leaves PATH as it was and
// removes STAGING; errors are the file system's, unchanged.
Status writeFileDurably(const std::string& path, const std::string& staging,
                        std::string_view data);
