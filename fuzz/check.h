// SPDX-License-Identifier: GPL-2.0-or-later
// The fuzz targets' assertion: a broken property aborts with its location,
// which libFuzzer records as a crash together with the input that caused it.
// Unlike assert it stays on in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                  \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__,      \
                   __LINE__, #condition);                                 \
      std::abort();                                                       \
    }                                                                     \
  } while (0)
