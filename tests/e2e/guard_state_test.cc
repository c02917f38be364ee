// SPDX-License-Identifier: GPL-2.0-or-later
// Whatever stands at the state's name: every reader follows a link there
// and takes only a regular file, of a bounded size, without blocking; the
// first write moves what is not a regular file aside and writes one that
// keeps what could be read; nothing is written where nothing must be, and
// adopt never writes over any of it.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guard_device.h"
#include "support/boot_snapshot.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

using GuardStateName = GuardDevice;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The first line a build prints as init: "booted v1 pid=1 record=KIND ...".
std::string bootedKind(const DeviceBoot& boot) {
  const size_t at = boot.run.out.find("record=");
  if (at == std::string::npos) return "<nothing booted>";
  return boot.run.out.substr(at + 7, boot.run.out.find(' ', at) - at - 7);
}

// Where a link at the state's name may lead: a folder in the boot directory,
// as a persistent partition would be mounted.
const std::string kElsewhere = "elsewhere";

void stateBecomes(const std::string& what) {
  const std::string state = bootPath("guard.state");
  const std::string target = bootPath(kElsewhere + "/target");
  makeDir(bootPath(kElsewhere));
  if (what == "a link to a valid state") {
    putFile(target, fileContent(state), 0644);
  } else if (what == "a link to garbage") {
    putFile(target, "not a state\n", 0644);
  } else if (what == "a link to a FIFO") {
    ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
  } else if (what == "a link to /dev/zero") {
    removeEntry(state);
    makeLink("/dev/zero", state);
    // The device's own /dev/zero, for its boot.
    ASSERT_EQ(mknod(devicePath("/dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
    return;
  } else if (what == "a directory") {
    removeEntry(state);
    makeDir(state);
    return;
  } else if (what == "a FIFO") {
    removeEntry(state);
    ASSERT_EQ(mkfifo(state.c_str(), 0644), 0);
    return;
  } else if (what == "a file over the size limit") {
    std::string content = fileContent(state);
    content += std::string((64 << 10) + 1 - content.size(), '#');
    putFile(state, content, 0644);
    return;
  }
  // "a link to nothing" leaves the target missing.
  removeEntry(state);
  makeLink(kElsewhere + "/target", state);
}

TEST_F(GuardStateName, AnythingAtTheStateNameIsReadOnlyAsARegularFile) {
  struct Row {
    std::string what;
    std::string problem;  // a part of state_problem
  };
  const std::vector<Row> rows = {
      {"a link to a valid state", ""},
      {"a link to garbage", "guard state /usr/orvanta/boot/guard.state: line 1: not a slotflip-guard state"},
      {"a link to nothing", "guard state /usr/orvanta/boot/guard.state: a symbolic link to nothing"},
      {"a link to a FIFO", "is not a regular file: a FIFO"},
      {"a link to /dev/zero", "is not a regular file: a character device"},
      {"a directory", "is not a regular file: a directory"},
      {"a FIFO", "is not a regular file: a FIFO"},
      {"a file over the size limit", "read /usr/orvanta/boot/guard.state: file too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    stateBecomes(row.what);
    if (HasFatalFailure()) return;
    const bool readable = row.problem.empty();
    const std::string kindBefore = kindOf(bootPath("guard.state"));

    // Looking never writes and never blocks.
    BootSnapshot before = snapshotBoot();
    const std::string problem = statusValue("state_problem");
    EXPECT_TRUE(readable ? problem.empty() : contains(problem, row.problem)) << problem;
    EXPECT_EQ(statusValue("confirmed_a"), readable ? "yes" : "no");
    EXPECT_EQ(guardOnDevice({"plan", "--script"}).exitCode, 0);

    // Whatever is there is the guard's memory: adopt keeps away from it.
    RunResult adopt = runProgram(guardPath(), {"adopt"});
    EXPECT_EQ(adopt.exitCode, 0);
    EXPECT_EQ(adopt.out,
              readable ? "slotflip-guard: the guard keeps its state already; nothing adopted\n"
                       : "slotflip-guard: /usr/orvanta/boot/guard.state is there but is no "
                         "state the guard can read (" + problem +
                             "); nothing adopted: the next boot is a trial, and its "
                             "confirmation records the build\n");
    EXPECT_EQ(snapshotBoot(), before);

    // A confirmed boot, and its confirmation, write nothing; any other
    // boot's first write puts a regular file in place and moves what is
    // not one aside.
    DeviceBoot boot = bootDevice();
    EXPECT_EQ(bootedKind(boot), readable ? "confirmed" : "trial") << boot.kernelLog;
    if (readable) {
      EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: slot a is confirmed already\n"))
          << boot.run.out << boot.run.err;
      EXPECT_EQ(snapshotBoot(), before);
      continue;
    }
    EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: confirmed slot a (sha256:")) << boot.run.out;
    EXPECT_EQ(kindOf(bootPath("guard.state")), "file");
    EXPECT_EQ(statusValue("state_problem"), "");
    EXPECT_EQ(statusValue("confirmed_a"), "yes");
    if (kindBefore != "file") {
      EXPECT_TRUE(contains(boot.kernelLog, "slotflip-guard: moved /usr/orvanta/boot/guard.state, "))
          << boot.kernelLog;
      EXPECT_EQ(kindOf(bootPath("guard.state.unusable.1")), kindBefore);
    }
  }
}

// A device maker's link to a state kept elsewhere: read through at every
// boot; the first boot that must write keeps every build the state there
// confirmed.
TEST_F(GuardStateName, TheFirstWriteThroughALinkKeepsWhatItsTargetConfirmed) {
  arrangeAdopted("v1");
  stateBecomes("a link to a valid state");
  update("v2", kConfirms);
  DeviceBoot trial = bootDevice();
  EXPECT_EQ(bootedKind(trial), "trial") << trial.kernelLog;
  EXPECT_TRUE(contains(trial.kernelLog,
                       "<4>slotflip-guard: moved /usr/orvanta/boot/guard.state, a symbolic link, "
                       "aside to /usr/orvanta/boot/guard.state.unusable.1: the state must be a "
                       "regular file\n"))
      << trial.kernelLog;
  EXPECT_EQ(kindOf(bootPath("guard.state")), "file");
  EXPECT_EQ(statusValue("confirmed_a"), "yes") << "the target's confirmed build is kept";
  EXPECT_EQ(statusValue("confirmed_b"), "yes");
  EXPECT_EQ(statusValue("state_problem"), "");
}

}  // namespace
}  // namespace e2e
