// SPDX-License-Identifier: GPL-2.0-or-later
// The one shape of an end-to-end case for setup, update and rollback: the
// state a row prepares, the run, the dialogue it must print and the boot
// directory it must leave. Each row runs twice, once with the two output
// streams apart and once through one pipe, where an error must follow the
// progress already printed. A new case for an action is a row in its table:
// setupCases() in setup_test.cc, updateCases() in update_test.cc,
// rollbackCases() in rollback_test.cc.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/boot_snapshot.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace e2e {

struct ActionCase {
  std::string name;
  std::function<void()> prepare;
  // The tool's arguments; a table may leave them to its instantiation.
  std::vector<std::string> args;
  // The two streams apart, ".init-tmp-N" for a staging copy's name.
  support::RunResult expected;
  // Both streams through one pipe, where that is not stdout then stderr.
  std::optional<std::string> merged;
  // The boot directory afterwards; none when it must be as before.
  std::optional<support::BootSnapshot> after;
  bool unprivileged = false;
  std::string cwd = "/";
};

void PrintTo(const ActionCase& c, std::ostream* os);

// The parameter: a row, and whether the streams go through one pipe.
using ActionRunParam = std::tuple<ActionCase, bool>;

class ActionRun : public support::BootDir,
                  public ::testing::WithParamInterface<ActionRunParam> {};

// Each of ROWS apart and merged, those without arguments given ARGS.
std::vector<ActionRunParam> apartAndMerged(
    std::vector<ActionCase> rows, const std::vector<std::string>& args = {});

// "<row>" and "<row>_merged".
std::string runName(const ::testing::TestParamInfo<ActionRunParam>& info);

}  // namespace e2e
