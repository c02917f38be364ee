// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the two halves of the system-call layer (sys.cc, sys_process.cc)
// and by nothing else: code outside base/sys calls the wrappers instead.
#pragma once

#include <cerrno>

// Repeats a call that failed with EINTR (returned -1 with errno EINTR).
template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}
