// SPDX-License-Identifier: GPL-2.0-or-later
// The device's history, as the guard at boot, confirm and adopt record it
// and `slotflip-guard history` shows it: every trial boot with how it
// ended, every confirmation and by what, every switch with its reason, and
// what was moved aside; nothing on a confirmed boot.
#include <ctime>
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

using GuardHistory = GuardDevice;

// Each entry of history --script without its time and digests, which
// differ from run to run: "2 trial slot=b attempt=1 attempts=3 ended=...".
std::vector<std::string> entries() {
  RunResult history = runProgram(guardPath(), {"history", "--script"});
  EXPECT_EQ(history.exitCode, 0) << ::testing::PrintToString(history);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < history.out.size()) {
    const size_t end = history.out.find('\n', at);
    std::string line = history.out.substr(at, end - at);
    at = end + 1;
    std::string entry;
    size_t i = 0;
    while (i < line.size()) {
      const size_t eq = line.find("='", i);
      const std::string name = line.substr(i, eq - i);
      size_t close = eq + 2;
      std::string value;
      for (;;) {
        const size_t quote = line.find('\'', close);
        value += line.substr(close, quote - close);
        if (line.compare(quote, 4, "'\\''") == 0) {
          value += '\'';
          close = quote + 4;
          continue;
        }
        close = quote + 1;
        break;
      }
      i = close + 1;
      if (name == "time" || name.ends_with("build")) continue;
      if (name == "clock") {
        EXPECT_EQ(value, "set") << line;
        continue;
      }
      entry += entry.empty() ? value
               : name == "event" ? " " + value
                                 : " " + name + "=" + value;
    }
    out.push_back(entry);
  }
  return out;
}

TEST_F(GuardHistory, EveryTrialBootIsToldWithHowItEnded) {
  arrangeAdopted("v1");
  update("v2", "exit 1\n");
  for (int i = 0; i < 4; ++i) bootDevice();
  const BootSnapshot settled = snapshotBoot();
  bootDevice();  // confirmed: nothing more to tell
  EXPECT_EQ(snapshotBoot(), settled);
  update("v3", kConfirms);
  makeDir(bootPath("guard.state.tmp"));
  bootDevice();
  const std::string unknown = "ended=without confirmation (a panic, a reset or a power cut)";
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                "0 confirmed slot=a by=adopt",
                "1 trial slot=b attempt=1 attempts=3 " + unknown,
                "2 trial slot=b attempt=2 attempts=3 " + unknown,
                "3 trial slot=b attempt=3 attempts=3 " + unknown,
                "4 fallback from=b to=a reason=3 trial boots of slot b ended without confirmation",
                "5 moved said=moved /usr/orvanta/boot/guard.state.tmp, a directory, aside to "
                "/usr/orvanta/boot/guard.state.tmp.unusable.1: it blocks the staging of the state",
                "5 trial slot=b attempt=1 attempts=3 ended=confirmed by confirm",
                "5 confirmed slot=b by=confirm",
            }));
  RunResult people = runProgram(guardPath(), {"history"});
  EXPECT_EQ(people.exitCode, 0);
  EXPECT_NE(people.out.find(": slot b: trial boot 3 of 3 of sha256:"), std::string::npos)
      << people.out;
  EXPECT_NE(people.out.find(", ended without confirmation (a panic, a reset or a power cut)\n"),
            std::string::npos)
      << people.out;
  EXPECT_NE(people.out.find(": fell back from slot b (sha256:"), std::string::npos) << people.out;
}

// A record the kernel kept in pstore, headed HEAD, written at WHEN.
void pstoreRecord(const std::string& head, std::time_t when) {
  makeDir(devicePath("/sys/fs"));
  makeDir(devicePath("/sys/fs/pstore"));
  putFile(devicePath("/sys/fs/pstore/dmesg-ramoops-0"), head + "\n<0>[ 1.0] Kernel panic\n", 0444);
  setMtime(devicePath("/sys/fs/pstore/dmesg-ramoops-0"), when);
}

// What the next boot can tell of how a trial ended, from the kernel's
// own records in the device's /sys; nothing else is guessed.
TEST_F(GuardHistory, HowATrialEndedIsToldWhereTheKernelTells) {
  struct Row {
    std::string what;
    void (*leave)();  // what the kernel left after the first trial boot
    std::string ended;
  };
  const std::string unknown = "without confirmation (a panic, a reset or a power cut)";
  const std::vector<Row> rows = {
      {"nothing told", [] {}, unknown},
      {"the watchdog reset the machine",
       [] {
         makeDir(devicePath("/sys/class"));
         makeDir(devicePath("/sys/class/watchdog"));
         makeDir(devicePath("/sys/class/watchdog/watchdog0"));
         putFile(devicePath("/sys/class/watchdog/watchdog0/bootstatus"), "32\n", 0444);
       },
       "in a watchdog reset"},
      {"a watchdog whose last reset was not its own",
       [] {
         makeDir(devicePath("/sys/class"));
         makeDir(devicePath("/sys/class/watchdog"));
         makeDir(devicePath("/sys/class/watchdog/watchdog0"));
         putFile(devicePath("/sys/class/watchdog/watchdog0/bootstatus"), "0\n", 0444);
       },
       unknown},
      {"a panic recorded after the attempt was counted",
       [] { pstoreRecord("Panic#1 Part1", std::time(nullptr) + 5); }, "in a kernel panic (its record in pstore)"},
      {"an oops, no panic", [] { pstoreRecord("Oops#1 Part1", std::time(nullptr) + 5); }, unknown},
      {"a panic recorded long before", [] { pstoreRecord("Panic#1 Part1", std::time(nullptr) - 3600); }, unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    update("v2", "exit 1\n");
    bootDevice();
    row.leave();
    bootDevice();
    const std::vector<std::string> told = entries();
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[1], "1 trial slot=b attempt=1 attempts=3 ended=" + row.ended);
  }
}

TEST_F(GuardHistory, AHistoryThatCannotBeReadNeverChangesABoot) {
  arrangeAdopted("v1");
  update("v2", kConfirms);
  putFile(bootPath("guard.history"), "not a history\n", 0644);
  RunResult history = runProgram(guardPath(), {"history"});
  EXPECT_EQ(history.exitCode, 1);
  EXPECT_EQ(history.err, "slotflip-guard: guard history /usr/orvanta/boot/guard.history: line 1: "
                         "not a slotflip-guard history\n");
  DeviceBoot boot = bootDevice();
  EXPECT_NE(boot.run.out.find("record=trial "), std::string::npos) << boot.run.out;
  // Started again by the first boot that tells it something.
  EXPECT_EQ(entries(), (std::vector<std::string>{"1 trial slot=b attempt=1 attempts=3 "
                                                 "ended=confirmed by confirm",
                                                 "1 confirmed slot=b by=confirm"}));
}

}  // namespace
}  // namespace e2e
