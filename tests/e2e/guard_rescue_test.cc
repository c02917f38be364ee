// SPDX-License-Identifier: GPL-2.0-or-later
// When no build is left to boot: the rescue started as process 1 with what
// it needs to know, restarts that slow down, writes that stop however often
// the device restarts (counted as the renames into the boot directory), and
// an update made from the rescue tried and kept.
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guard_device.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

using GuardRescue = GuardDevice;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The files renamed into the boot directory while it lives: every write of
// the guard, the tool and their staging ends in one.
class RenameCounter {
 public:
  RenameCounter() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, kBootDir, IN_MOVED_TO) < 0)
      ADD_FAILURE() << "cannot watch " << kBootDir;
  }
  ~RenameCounter() {
    if (fd_ >= 0) close(fd_);
  }
  // The renames since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        count += (event->mask & IN_MOVED_TO) != 0;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

// What a boot started: "v2 trial", "rescue".
std::string started(const DeviceBoot& boot) {
  const std::string& out = boot.run.out;
  if (const size_t at = out.find("rescue pid=1"); at != std::string::npos) return "rescue";
  const size_t at = out.find("booted ");
  if (at == std::string::npos) return "<nothing booted>";
  const size_t kind = out.find("record=", at) + 7;
  return out.substr(at + 7, out.find(' ', at + 7) - at - 7) + " " +
         out.substr(kind, out.find_first_of(" \n", kind) - kind);
}

// Two builds that never confirm, nothing confirmed, one attempt each.
void twoBadBuilds(GuardDevice& t, const std::string& settings) {
  t.arrangeAdopted("v1", "exit 1\n");
  t.update("v2", "exit 1\n");
  removeEntry(bootPath("guard.state"));
  t.configure("attempts = 1\npanic_reboot = 1\npanic_reboot_max = 8\n" + settings);
}

TEST_F(GuardRescue, WhenNoBuildIsLeftTheRescueStartsAsProcessOne) {
  twoBadBuilds(*this, "rescue = /sbin/rescue --from-guard\n");
  putFile(devicePath("/sbin/rescue"),
          deviceScript("echo \"rescue pid=$$ args=$* record=$SLOTFLIP_GUARD_BOOT\"\n"
                       "echo \"reason=$SLOTFLIP_RESCUE_REASON link=$SLOTFLIP_RESCUE_LINK\"\n"
                       "echo \"a=$SLOTFLIP_RESCUE_SLOT_A\"\n"
                       "printf '%s\\n' \"$SLOTFLIP_RESCUE_HISTORY\" | grep -c \"event='trial'\"\n"
                       "[ -f /tmp/update ] && /usr/sbin/slotflip -update /tmp/update\n"),
          0755);
  RenameCounter renames;
  std::vector<std::string> boots, panics;
  int renamesOfRescues = 0;
  for (int i = 0; i < 14; ++i) {
    setPanicSetting("0\n");
    DeviceBoot boot = bootDevice();
    boots.push_back(started(boot));
    if (boots.back() == "rescue") {
      panics.push_back(boot.panicSetting);
      renamesOfRescues += renames.take();
    } else {
      (void)renames.take();
    }
    if (i == 2) {
      EXPECT_TRUE(contains(boot.run.out, "rescue pid=1 args=--from-guard record=rescue\n"))
          << boot.run.out;
      EXPECT_TRUE(contains(boot.run.out,
                           "reason=no build is confirmed, and each slot's build has used its "
                           "attempts link=a\n"))
          << boot.run.out;
      EXPECT_TRUE(contains(boot.run.out, "a=sha256:")) << boot.run.out;
      EXPECT_TRUE(contains(boot.run.out, ", 1 boot\n2\n")) << boot.run.out << "two trials told";
      EXPECT_TRUE(contains(boot.kernelLog,
                           "<3>slotflip-guard: no build is left to boot (no build is confirmed, "
                           "and each slot's build has used its attempts): starting the rescue "
                           "/sbin/rescue as process 1; a panic restarts the machine after 1 s\n"))
          << boot.kernelLog;
    }
  }
  std::vector<std::string> expected = {"v2 trial", "v1 trial"};
  expected.resize(14, "rescue");
  EXPECT_EQ(boots, expected);
  EXPECT_EQ(panics, (std::vector<std::string>{"1", "2", "4", "8", "8", "8", "8", "8", "8", "8",
                                              "8", "8"}));
  // Each of the first eight rescue boots writes its count and the history.
  EXPECT_EQ(renamesOfRescues, 2 * 8);
  const std::string history = runProgram(guardPath(), {"history", "--script"}).out;
  EXPECT_TRUE(contains(history, "event='rescue' program='/sbin/rescue' reason='no build is "
                                "confirmed, and each slot'\\''s build has used its attempts' "
                                "starts='8'\n"))
      << history;

  // Repaired from the rescue: the new build is tried at the next boot, and
  // kept once it confirms.
  putFile(devicePath("/tmp/update"), initBuild("v3", kConfirms), 0755);
  DeviceBoot rescue = bootDevice();
  EXPECT_TRUE(contains(rescue.run.out, "✓ Init updated — active slot: b")) << rescue.run.out;
  removeEntry(devicePath("/tmp/update"));
  setPanicSetting("0\n");
  DeviceBoot trial = bootDevice();
  EXPECT_EQ(started(trial), "v3 trial");
  EXPECT_TRUE(contains(trial.run.out, "slotflip-guard: confirmed slot b")) << trial.run.out;
  EXPECT_EQ(started(bootDevice()), "v3 confirmed");
}

TEST_F(GuardRescue, WithoutARescueTheWritesStopAndTheRestartsSlowDown) {
  twoBadBuilds(*this, "");
  RenameCounter renames;
  std::vector<std::string> panics;
  std::vector<int> written;
  int untried = 0;
  for (int i = 0; i < 16; ++i) {
    setPanicSetting("0\n");
    DeviceBoot boot = bootDevice();
    const int count = renames.take();
    const std::string what = started(boot);
    if (what.ends_with(" trial")) continue;
    ++untried;
    panics.push_back(boot.panicSetting);
    written.push_back(count);
  }
  EXPECT_EQ(untried, 14);
  EXPECT_EQ(panics, (std::vector<std::string>{"1", "2", "4", "8", "8", "8", "8", "8", "8", "8",
                                              "8", "8", "8", "8"}));
  // Eight turns, each the switch as pending and done, the link, the record,
  // the count and the history; then nothing.
  EXPECT_EQ(written, (std::vector<int>{6, 6, 6, 6, 6, 6, 6, 6, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace e2e
