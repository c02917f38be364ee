// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/sha256.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace support {

// Keeps the first 64 characters the system program prints for PATH; a failed run or shorter output
// adds a test failure and returns empty text.
std::string sha256sum(const std::string& path) {
  RunResult result = runProgram("/usr/bin/sha256sum", {"--", path});
  if (result.exitCode != 0 || result.out.size() < 64) {
    ADD_FAILURE() << "sha256sum " << path << ": "
                  << ::testing::PrintToString(result);
    return "";
  }
  return result.out.substr(0, 64);
}

}  // namespace support
