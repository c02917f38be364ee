// SPDX-License-Identifier: GPL-2.0-or-later
// The programs under test, and how the end-to-end tests run slotflip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace support {

// The slotflip binary under test.
const std::string& slotflipPath();
// The slotflip-guard binary under test, and the helper that boots it as
// process 1 (boot_as_init.cc).
const std::string& guardPath();
const std::string& bootAsInitPath();
// The guard with a fault at a stage of its boot (faulty_guard.cc).
const std::string& faultyGuardPath();
// A file of the source tree, such as "packaging/postinst".
std::string sourcePath(std::string_view relative);
// The folders every file the tests read or run lies in: the source tree,
// the build tree, and the folder of each program above (one named in the
// environment may lie elsewhere). The harness keeps them reachable
// (mount_plan.h).
const std::vector<std::string>& testRoots();

// Runs the slotflip binary under test with ARGS. An unprivileged run
// executes a copy of it on the scratch tmpfs, with argv[0] still naming the
// original.
RunResult run(const std::vector<std::string>& args,
              const RunOptions& options = {});

}  // namespace support
