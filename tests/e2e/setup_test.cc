// SPDX-License-Identifier: GPL-2.0-or-later
// Setup seen from outside: how a plain or linked init becomes two slots and
// a live link, how an arranged directory is recognised, and what every
// failure prints and leaves in the boot directory.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"
#include "e2e/snapshot.h"

namespace e2e {
namespace {

const std::string kHeading = "=== A/B Slot Setup ===\n";
const std::string kTooManyLinks =
    "failed to resolve symlink: EvalSymlinks: too many links";
const std::string kSlotsDone = "Creating slot A... ✓\nCreating slot B... ✓\n";
const std::string kDone = "✓ Setup complete — active slot: a\n";
const std::string kArrangedLine = "✓ A/B structure already exists\n";
const std::string kInit = "#!/bin/sh\necho init 1.0\n";

std::string sourceLine(std::string_view path) {
  return "Source: " + std::string(path) + "\n";
}

std::string error(std::string_view message) {
  return "ERROR: " + std::string(message) + "\n";
}

// SIZE bytes of varied content, for files sized against a small tmpfs.
std::string pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 131 + i / 251) % 253);
  }
  return content;
}

// The boot directory is the tmpfs root, which the file helpers do not
// touch; an unprivileged run needs it opened up.
void setBootDirMode(mode_t mode) {
  ASSERT_TRUE(sandboxReady());
  ASSERT_EQ(chmod(kBootDir, mode), 0) << "chmod " << kBootDir << ": "
                                      << std::strerror(errno);
}

// The arranged result of a successful setup from CONTENT with MODE.
std::vector<std::string> arranged(std::string_view content, mode_t slotMode,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> lines = extra;
  lines.push_back(linkLine("init", "init-a"));
  lines.push_back(fileLine("init-a", slotMode, content));
  lines.push_back(fileLine("init-b", slotMode, content));
  lines.push_back(fileLine("init.slot", 0644, "a"));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What interrupted runs leave: staging copies (which go) beside entries
// that only look like them (which stay).
void putLeftovers() {
  writeFile(bootPath(".init-tmp-1"), "partial", 0600);
  writeFile(bootPath(".init-tmp-4294967295"), "complete", 0755);
  writeFile(bootPath(".init-tmp-007"), "old", 0600);
  makeDir(bootPath(".init-tmp-12"));
  makeSymlink("init", bootPath(".init-tmp-34"));
  writeFile(bootPath(".init-tmp-"), "no number", 0600);
  writeFile(bootPath(".init-tmp-5x"), "not a number", 0600);
}
const std::vector<std::string> kLeftoversKept = {
    fileLine(".init-tmp-", 0600, "no number"),
    dirLine(".init-tmp-12", 0755, {}), linkLine(".init-tmp-34", "init"),
    fileLine(".init-tmp-5x", 0600, "not a number")};

// The live link followed by COUNT more links in the scratch directory,
// ending at a file: COUNT + 1 links to follow in all.
void linkChain(int count) {
  makeDir(scratchPath("chain"));
  writeFile(scratchPath("chain/target"), kInit, 0755);
  for (int i = 1; i <= count; ++i) {
    std::string next = i == count ? "target" : "l" + std::to_string(i + 1);
    makeSymlink(next, scratchPath("chain/l" + std::to_string(i)));
  }
  makeSymlink(scratchPath("chain/l1"), bootPath("init"));
}

struct SetupCase {
  std::string name;
  void (*prepare)();
  bool unprivileged;
  RunResult expected;  // staging numbers shown as N
  // The boot directory afterwards; nullopt when it must be as before.
  std::optional<std::vector<std::string>> after;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

std::vector<SetupCase> setupCases() {
  const std::string plainStart =
      kHeading + sourceLine("/usr/orvanta/boot/init");
  const std::string plainDone = plainStart + kSlotsDone + kDone;
  return {
      // --- A plain init: the slots take its mode plus execute bits. -------
      {"plain_0644", [] { writeFile(bootPath("init"), kInit, 0644); }, false,
       {0, plainDone, "", ""}, arranged(kInit, 0755)},
      {"plain_0600", [] { writeFile(bootPath("init"), kInit, 0600); }, false,
       {0, plainDone, "", ""}, arranged(kInit, 0711)},
      {"plain_04750_with_stale_record",
       [] {
         writeFile(bootPath("init"), kInit, 04750);
         writeFile(bootPath("init.slot"), "b");
       },
       false, {0, plainDone, "", ""}, arranged(kInit, 04751)},

      // Copies left by interrupted runs go; other entries of such names stay.
      {"leftover_staging_copies_cleared",
       [] {
         writeFile(bootPath("init"), kInit, 0644);
         putLeftovers();
       },
       false, {0, plainDone, "", ""}, arranged(kInit, 0755, kLeftoversKept)},

      // --- A linked init: the source is the link's final target. ----------
      {"absolute_link_elsewhere",
       [] {
         makeDir(scratchPath("firmware"));
         writeFile(scratchPath("firmware/init"), kInit, 0700);
         makeSymlink("/tmp/firmware/init", bootPath("init"));
       },
       false,
       {0, kHeading + sourceLine("/tmp/firmware/init") + kSlotsDone + kDone,
        "", ""},
       arranged(kInit, 0711)},
      // Relative texts from each link's own directory, ".", "..", a doubled
      // slash and a link in the middle of a path.
      {"relative_chain_with_dots",
       [] {
         makeDir(bootPath("links"));
         makeSymlink("./links/../hop", bootPath("init"));
         makeSymlink("../../..//tmp/./fw/init", bootPath("hop"));
         makeDir(scratchPath("releases"));
         makeDir(scratchPath("releases/v2"));
         writeFile(scratchPath("releases/v2/init"), kInit, 0644);
         makeSymlink("releases/v2", scratchPath("fw"));
       },
       false,
       {0, kHeading + sourceLine("/tmp/releases/v2/init") + kSlotsDone + kDone,
        "", ""},
       arranged(kInit, 0755,
                {linkLine("hop", "../../..//tmp/./fw/init"),
                 dirLine("links", 0755, {})})},
      {"chain_of_255_links", [] { linkChain(254); }, false,
       {0, kHeading + sourceLine("/tmp/chain/target") + kSlotsDone + kDone, "",
        ""},
       arranged(kInit, 0755)},
      {"chain_of_256_links", [] { linkChain(255); }, false,
       {1, kHeading, error(kTooManyLinks), ""},
       std::nullopt},
      {"link_loop",
       [] {
         makeSymlink("loop1", bootPath("init"));
         makeSymlink("loop2", bootPath("loop1"));
         makeSymlink("./loop1", bootPath("loop2"));
       },
       false,
       {1, kHeading, error(kTooManyLinks), ""},
       std::nullopt},
      // Not arranged while a slot is missing: the slot the link names is the
      // source, copied onto itself where it is slot a.
      {"link_to_b_without_a",
       [] {
         writeFile(bootPath("init-b"), kInit, 0700);
         makeSymlink("init-b", bootPath("init"));
       },
       false,
       {0,
        kHeading + sourceLine("/usr/orvanta/boot/init-b") + kSlotsDone + kDone,
        "", ""},
       arranged(kInit, 0711)},
      {"link_to_a_without_b",
       [] {
         writeFile(bootPath("init-a"), kInit, 0640);
         makeSymlink("init-a", bootPath("init"));
       },
       false,
       {0,
        kHeading + sourceLine("/usr/orvanta/boot/init-a") + kSlotsDone + kDone,
        "", ""},
       arranged(kInit, 0751)},

      // --- Already arranged: only the record follows the link. ------------
      {"arranged_b_active_record_a",
       [] {
         arrangeSlots("b", "slot a", "slot b");
         writeFile(bootPath("init.slot"), "a");
       },
       false, {0, kHeading + kArrangedLine, "", ""},
       std::vector<std::string>{linkLine("init", "init-b"),
                                fileLine("init-a", 0755, "slot a"),
                                fileLine("init-b", 0755, "slot b"),
                                fileLine("init.slot", 0644, "b")}},
      {"arranged_record_unwritable",
       [] {
         arrangeSlots("b", "slot a", "slot b");
         makeDir(bootPath("init.slot.tmp"));
       },
       false,
       {1, kHeading + kArrangedLine,
        error("open /usr/orvanta/boot/init.slot.tmp: is a directory"), ""},
       std::nullopt},

      // --- Failures before any slot is written change nothing. ------------
      {"no_init", [] { writeFile(bootPath("init.slot"), "b"); }, false,
       {1, kHeading,
        error("init not found at /usr/orvanta/boot/init: lstat "
              "/usr/orvanta/boot/init: no such file or directory"),
        ""},
       std::nullopt},
      {"link_to_missing_a",
       [] {
         writeFile(bootPath("init-b"), kInit, 0755);
         makeSymlink("init-a", bootPath("init"));
       },
       false,
       {1, kHeading,
        error("failed to resolve symlink: lstat /usr/orvanta/boot/init-a: no "
              "such file or directory"),
        ""},
       std::nullopt},
      {"init_is_directory", [] { makeDir(bootPath("init")); }, false,
       {1, plainStart + "Creating slot A... ",
        error("failed to create slot A: write /usr/orvanta/boot/.init-tmp-N: "
              "copy_file_range: is a directory"),
        ""},
       std::nullopt},
      {"no_space_for_slot_a",
       [] {
         writeFile(bootPath("init"), pattern(200000), 0755);
         remountBoot("size=256k");
       },
       false,
       {1, plainStart + "Creating slot A... ",
        error("failed to create slot A: write /usr/orvanta/boot/.init-tmp-N: "
              "copy_file_range: no space left on device"),
        ""},
       std::nullopt},
      {"read_only",
       [] {
         writeFile(bootPath("init"), kInit, 0755);
         remountBootReadOnly();
       },
       false,
       {1, plainStart + "Creating slot A... ",
        error("failed to create slot A: open /usr/orvanta/boot/.init-tmp-N: "
              "read-only file system"),
        ""},
       std::nullopt},
      {"unprivileged_user",
       [] { writeFile(bootPath("init"), kInit, 0755); }, true,
       {1, plainStart + "Creating slot A... ",
        error("failed to create slot A: open /usr/orvanta/boot/.init-tmp-N: "
              "permission denied"),
        ""},
       std::nullopt},

      // --- Later failures keep what was already written, and init. --------
      {"no_space_for_slot_b",
       [] {
         writeFile(bootPath("init"), pattern(100000), 0644);
         remountBoot("size=256k");
       },
       false,
       {1, plainStart + "Creating slot A... ✓\nCreating slot B... ",
        error("failed to create slot B: write /usr/orvanta/boot/.init-tmp-N: "
              "copy_file_range: no space left on device"),
        ""},
       std::vector<std::string>{fileLine("init", 0644, pattern(100000)),
                                fileLine("init-a", 0755, pattern(100000))}},
      {"staging_link_name_is_full_dir",
       [] {
         writeFile(bootPath("init"), kInit, 0644);
         makeDir(bootPath(".init-link-tmp"));
         writeFile(bootPath(".init-link-tmp/keep"), "x");
       },
       false,
       {1, plainStart + kSlotsDone,
        error("failed to create symlink: failed to create temp symlink: "
              "symlink init-a /usr/orvanta/boot/.init-link-tmp: file exists"),
        ""},
       std::vector<std::string>{dirLine(".init-link-tmp", 0755, {"keep"}),
                                fileLine("init", 0644, kInit),
                                fileLine("init-a", 0755, kInit),
                                fileLine("init-b", 0755, kInit)}},
      // In a sticky directory another user may add the slots but not
      // replace root's init.
      {"sticky_dir_refuses_replacing_init",
       [] {
         setBootDirMode(01777);
         writeFile(bootPath("init"), kInit, 0644);
       },
       true,
       {1, plainStart + kSlotsDone,
        error("failed to create symlink: failed to activate symlink: rename "
              "/usr/orvanta/boot/.init-link-tmp /usr/orvanta/boot/init: "
              "operation not permitted"),
        ""},
       std::vector<std::string>{fileLine("init", 0644, kInit),
                                fileLine("init-a", 0755, kInit),
                                fileLine("init-b", 0755, kInit)}},
      {"record_unwritable",
       [] {
         writeFile(bootPath("init"), kInit, 0644);
         makeDir(bootPath("init.slot.tmp"));
       },
       false,
       {1, plainStart + kSlotsDone,
        error("open /usr/orvanta/boot/init.slot.tmp: is a directory"), ""},
       std::vector<std::string>{linkLine("init", "init-a"),
                                fileLine("init-a", 0755, kInit),
                                fileLine("init-b", 0755, kInit),
                                dirLine("init.slot.tmp", 0755, {})}},
  };
}

class Setup
    : public BootDir,
      public ::testing::WithParamInterface<std::tuple<SetupCase, bool>> {};

TEST_P(Setup, DialogueAndDirectoryAfterwards) {
  const auto& [c, merge] = GetParam();
  c.prepare();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> before = snapshot(kBootDir);
  const std::vector<std::string> stagingBefore = stagingNames(kBootDir);

  RunOptions options;
  options.unprivileged = c.unprivileged;
  options.mergeOutput = merge;
  RunResult expected = c.expected;
  if (merge) {
    // Every error follows the progress already printed, partial line included.
    expected.out += expected.err;
    expected.err = "";
  }
  EXPECT_EQ(withStagingNumbersHidden(run({"-setup"}, options)), expected);

  EXPECT_EQ(snapshot(kBootDir), c.after.value_or(before));
  // A staging name is only ever there if the test put it there.
  for (const std::string& name : stagingNames(kBootDir)) {
    EXPECT_TRUE(std::ranges::find(stagingBefore, name) != stagingBefore.end())
        << name << " was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Setup,
    ::testing::Combine(::testing::ValuesIn(setupCases()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SetupCase, bool>>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) ? "_merged" : "");
    });

}  // namespace
}  // namespace e2e
