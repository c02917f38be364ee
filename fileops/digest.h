// SPDX-License-Identifier: GPL-2.0-or-later
// File content fingerprints: the SHA-256 digest shown by status, and the
// identity test update uses to skip a build that is already active.
#pragma once

#include <string>

#include "base/error.h"

// 64 lower-case hex digits of the SHA-256 of the whole file.
Result<std::string> fileHash(const std::string& path);

// Whether both files have the same content. Files of different sizes are
// told apart without reading either.
Result<bool> sameFile(const std::string& pathA, const std::string& pathB);
