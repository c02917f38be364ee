// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace support {

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/slotflip-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // Links are checked against absolute paths, so /tmp itself must not hide
  // a link.
  char* real = realpath(pattern, nullptr);
  path_ = real != nullptr ? real : pattern;
  free(real);
  allowWritesBelow(path_);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  disallowWritesBelow(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace support
