// SPDX-License-Identifier: GPL-2.0-or-later
// Entry of the end-to-end tests. Listing the tests (as the build does to
// register them) needs no privileges; running them needs root, because each
// test process moves into its own mount namespace before any test starts.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  std::string problem = support::enterPrivateNamespace();
  if (!problem.empty()) {
    std::fprintf(stderr, "e2e_tests: refusing to run: %s\n", problem.c_str());
    return 1;
  }
  // Modes of files the tool creates depend on it; fix it for every run.
  umask(022);
  return RUN_ALL_TESTS();
}
