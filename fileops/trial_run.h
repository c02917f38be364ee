// SPDX-License-Identifier: GPL-2.0-or-later
// Tries a candidate init program before it is made active: runs it once with
// the single argument "-version" under a time limit, its output going
// straight to the tool's own console.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

inline constexpr std::chrono::seconds verifyTimeout{30};

// Success when the program ran and exited with status 0 within the limit.
// A program still running at the limit is killed, and the trial fails as
// timed out; one that ends by itself fails with its own result.
Status verifyBinary(const std::string& path);
// The same with LIMIT in place of verifyTimeout.
Status verifyBinaryWithin(const std::string& path, std::chrono::seconds limit);

// The conventional description of a signal, e.g. "segmentation fault".
std::string signalName(int sig);
