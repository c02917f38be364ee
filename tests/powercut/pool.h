// SPDX-License-Identifier: GPL-2.0-or-later
// The sweep's workers: child processes, each in a mount namespace of its
// own, that take job numbers from one pipe until it runs dry. They die with
// the sweep, and an interrupted sweep (SIGINT, SIGTERM) kills them first.
#pragma once

#include <cstddef>
#include <functional>

namespace powercut {

// Runs jobs 0 to COUNT - 1 on WORKERS processes. Each worker calls START
// with its number once, then RUN for every job it takes. Returns false when
// a worker could not start or did not end cleanly.
bool runPool(int workers, size_t count, const std::function<void(int)>& start,
             const std::function<void(size_t)>& run);

}  // namespace powercut
