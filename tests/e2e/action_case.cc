// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/action_case.h"

#include "support/boot_names.h"
#include "support/tool.h"

namespace e2e {

using namespace support;

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

std::vector<ActionRunParam> apartAndMerged(
    std::vector<ActionCase> rows, const std::vector<std::string>& args) {
  std::vector<ActionRunParam> params;
  for (ActionCase& row : rows) {
    // A row's own arguments win over the shared ones. They are filled in before the two parameters
    // are made, so both runs get the same command line.
    if (row.args.empty()) row.args = args;
    // This one copies the row and must come first, because the next line moves the row away.
    params.emplace_back(row, false);
    params.emplace_back(std::move(row), true);
  }
  return params;
}

std::string runName(const ::testing::TestParamInfo<ActionRunParam>& info) {
  return std::get<0>(info.param).name +
         (std::get<1>(info.param) ? "_merged" : "");
}

// A staging name left behind shows as an entry the expected directory lacks.
TEST_P(ActionRun, DialogueAndDirectoryAfterwards) {
  const auto& [c, merge] = GetParam();
  c.prepare();
  // A fatal assertion inside prepare() only returns from prepare(), so the test has to stop here
  // itself.
  ASSERT_FALSE(HasFailure());
  // Taken after prepare(), so it holds the state the tool starts from.
  const BootSnapshot before = snapshotBoot();

  RunOptions options;
  options.unprivileged = c.unprivileged;
  options.mergeOutput = merge;
  options.cwd = c.cwd;
  RunResult expected = c.expected;
  if (merge) {
    expected.out = c.merged.value_or(c.expected.out + c.expected.err);
    expected.err = "";
  }
  EXPECT_EQ(withStagingNumbersHidden(run(c.args, options)), expected);
  EXPECT_EQ(snapshotBoot(), c.after.value_or(before));
}

}  // namespace e2e
