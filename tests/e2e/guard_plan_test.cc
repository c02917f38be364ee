// SPDX-License-Identifier: GPL-2.0-or-later
// slotflip-guard plan: what the next boot would do, told without a write,
// and then done by that boot; and the package's install step, which runs
// it so that a guard that cannot run on the device is caught before a boot
// depends on it.
#include <sys/utsname.h>

#include <map>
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

using GuardPlan = GuardDevice;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The NAME='VALUE' lines of a --script run, unquoted.
std::map<std::string, std::string> scriptValues(const std::string& out) {
  std::map<std::string, std::string> values;
  size_t at = 0;
  while (at < out.size()) {
    // Looks for =' and not for line ends, because a quoted value such as the log may itself span
    // several lines.
    const size_t eq = out.find("='", at);
    if (eq == std::string::npos) break;
    const std::string name = out.substr(at, eq - at);
    std::string value;
    size_t i = eq + 2;
    for (;;) {
      const size_t quote = out.find('\'', i);
      value += out.substr(i, quote - i);
      // Inside single quotes the shell spells a quote as '\'' (close, escaped quote, reopen). For
      // 'it'\''s' the loop takes "it", adds the quote, skips these four characters, takes "s" and
      // stops at the quote that really closes the value.
      if (out.compare(quote, 4, "'\\''") != 0) {
        i = quote + 1;
        break;
      }
      value += '\'';
      i = quote + 4;
    }
    values[name] = value;
    at = i + 1;  // past the line end
  }
  return values;
}

// The record the init was started with: "KIND SLOT", "other".
std::string bootedAs(const DeviceBoot& boot) {
  const size_t at = boot.run.out.find("record=");
  if (at == std::string::npos) return "<nothing booted>";
  const std::string record = boot.run.out.substr(at + 7, boot.run.out.find('\n', at) - at - 7);
  // Cuts the record before its second space: "trial b" followed by more fields becomes "trial b".
  // For "other" the inner find gives npos, adding 1 wraps it to 0, the outer find gives npos
  // again, and the whole word is kept.
  const size_t second = record.find(' ', record.find(' ') + 1);
  return record.substr(0, second);
}

// Each situation: what the plan says the next boot does, which that boot
// must then do.
TEST_F(GuardPlan, TheNextBootDoesWhatThePlanSays) {
  struct Row {
    std::string what;
    void (*prepare)(GuardPlan&);
    std::string expected;  // kind, slot, switch_to, writes, arms, moves_aside
    std::string booted;    // what the boot then tells the init
  };
  const std::vector<Row> rows = {
      {"a confirmed build", [](GuardPlan&) {}, "confirmed a - no no -", "confirmed a"},
      {"a new build's first trial", [](GuardPlan& t) { t.update("v2", kConfirms); },
       "trial b - yes yes -", "trial b"},
      {"used up: back to the confirmed build",
       [](GuardPlan& t) {
         t.update("v2", "exit 1\n");
         for (int i = 0; i < 3; ++i) bootDevice();
       },
       "fallback a a yes no -", "fallback a"},
      {"used up, the state lost: the other build on trial",
       [](GuardPlan& t) {
         t.update("v2", "exit 1\n");
         removeEntry(bootPath("guard.state"));
         for (int i = 0; i < 3; ++i) bootDevice();
       },
       "trial a a yes yes -", "trial a"},
      {"both used up: the other's turn, nothing armed",
       [](GuardPlan& t) {
         t.configure("attempts = 1\n");
         t.update("v2", "exit 1\n");
         removeEntry(bootPath("guard.state"));
         bootDevice();
         putFile(bootPath("init-a"), initBuild("v0", "exit 1\n"), 0755);
         bootDevice();
       },
       "untried b b yes no -", "untried b"},
      {"a copy of the confirmed build",
       [](GuardPlan&) {
         const std::string build = fileContent(bootPath("init-a"));
         removeEntry(bootPath("init-a"));
         putFile(bootPath("init-a"), build, 0755);
       },
       "confirmed a - yes no -", "confirmed a"},
      {"a blocked staging name, moved aside before the attempt",
       [](GuardPlan& t) {
         t.update("v2", kConfirms);
         makeDir(bootPath("guard.state.tmp"));
       },
       "trial b - yes yes /usr/orvanta/boot/guard.state.tmp", "trial b"},
      {"no live link: the slots by their own paths", [](GuardPlan&) { removeEntry(bootPath("init")); },
       "direct a - no no -", "direct a"},
      {"the link names a slot that holds nothing runnable: moved to the other",
       [](GuardPlan& t) {
         t.update("v2", kConfirms);
         changeMode(bootPath("init-b"), 0644);
       },
       "confirmed a a yes no -", "confirmed a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    row.prepare(*this);
    const BootSnapshot before = snapshotBoot();
    RunResult script = guardOnDevice({"plan", "--script"});
    RunResult people = guardOnDevice({"plan"});
    ASSERT_EQ(script.exitCode, 0) << ::testing::PrintToString(script);
    ASSERT_EQ(people.exitCode, 0) << ::testing::PrintToString(people);
    EXPECT_EQ(snapshotBoot(), before) << "plan wrote";
    std::map<std::string, std::string> plan = scriptValues(script.out);
    auto orDash = [](const std::string& value) { return value.empty() ? "-" : value; };
    EXPECT_EQ(plan["kind"] + " " + orDash(plan["slot"]) + " " + orDash(plan["switch_to"]) + " " +
                  plan["writes"] + " " + plan["arms"] + " " + orDash(plan["moves_aside"]),
              row.expected)
        << script.out;

    setPanicSetting("0\n");
    DeviceBoot boot = bootDevice();
    EXPECT_EQ(bootedAs(boot), row.booted) << boot.run.out;
    size_t from = 0;
    for (size_t at = 0; at < plan["log"].size();) {
      const size_t end = plan["log"].find('\n', at);
      const std::string line = "slotflip-guard: " + plan["log"].substr(at, end - at) + "\n";
      const size_t found = boot.kernelLog.find(line, from);
      EXPECT_NE(found, std::string::npos) << line << "not in, or out of order in:\n"
                                          << boot.kernelLog;
      from = found == std::string::npos ? from : found;
      at = end == std::string::npos ? plan["log"].size() : end + 1;
    }
    // A trial arms the panic restart; once no build is left, its wait grows.
    EXPECT_EQ(boot.panicSetting, plan["panic_reboot"].empty() ? "0\n" : plan["panic_reboot"])
        << boot.kernelLog;
    EXPECT_EQ(!plan["moves_aside"].empty(), contains(boot.kernelLog, "slotflip-guard: moved "))
        << boot.kernelLog;
  }
}

// On a medium that takes no write, the boot starts what plan said it would
// start instead; and where no write is needed, nothing changes.
TEST_F(GuardPlan, ABootThatCannotWriteStartsWhatThePlanSaid) {
  struct Row {
    std::string what;
    void (*prepare)(GuardPlan&);
    std::string ifUnwritable;
    std::string booted;
  };
  const std::vector<Row> rows = {
      {"a confirmed build", [](GuardPlan&) {}, "", "confirmed a"},
      {"a trial", [](GuardPlan& t) { t.update("v2", kConfirms); },
       "slot a, confirmed, by its own path for this boot only", "direct a"},
      {"a fallback",
       [](GuardPlan& t) {
         t.update("v2", "exit 1\n");
         for (int i = 0; i < 3; ++i) bootDevice();
       },
       "slot a, confirmed, by its own path for this boot only", "direct a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    arrangeAdopted("v1");
    row.prepare(*this);
    std::map<std::string, std::string> plan = scriptValues(guardOnDevice({"plan", "--script"}).out);
    EXPECT_EQ(plan["if_unwritable"], row.ifUnwritable);
    fillBootDir();
    DeviceBoot boot = bootDevice();
    EXPECT_EQ(bootedAs(boot), row.booted) << boot.kernelLog;
  }
}

TEST_F(GuardPlan, APersonReadsWhatTheNextBootDoes) {
  arrangeAdopted("v1");
  update("v2", "exit 1\n");
  // With v1 confirmed, v2 not yet booted and the staging name blocked, one plan has to fill every
  // line, including the confirmed build it would start if it could not write.
  makeDir(bootPath("guard.state.tmp"));
  RunResult plan = guardOnDevice({"plan"});
  // The full text is compared, so a change of wording or of a default has to be made here too. The
  // counts follow from no boot having happened yet: this would be trial 1 of 3, leaving 3 - 1 = 2.
  EXPECT_EQ(plan.out,
            "=== slotflip-guard plan ===\n"
            "Next boot:      slot b, trial boot 1 of 3 (2 attempts left after it)\n"
            "Moves aside:    /usr/orvanta/boot/guard.state.tmp, a directory, aside to "
            "/usr/orvanta/boot/guard.state.tmp.unusable.1: it blocks the staging of the state\n"
            "Writes:         the boot's count, synced, before the build starts\n"
            "Arms:           a restart 10 s after a kernel panic (or as panic= on the command "
            "line says); /dev/watchdog, where it exists, with a timeout of 510 s; a restart when "
            "not confirmed within 300 s (/sbin/reboot, forced 150 s later)\n"
            "Tries:          /usr/orvanta/boot/init, then /usr/orvanta/boot/init-a, then /sbin/init\n"
            "Logs:           slotflip-guard: slot b: trial boot 1 of 3 of a build not yet confirmed\n"
            "If it cannot write: slot a, confirmed, by its own path for this boot only\n");
  // The blocked name is part of the plan on stdout, not a warning, since nothing has been moved
  // yet.
  EXPECT_EQ(plan.err, "");
}

// A program for a machine other than this one: an ELF header naming it,
// then lines a shell would run if it took the file for a script.
std::string foreignProgram() {
  struct utsname host {};
  uname(&host);
  const unsigned char machine = std::string(host.machine) == "x86_64" ? 183 : 62;
  std::string header(64, '\0');
  header.replace(0, 8, "\x7f" "ELF\x02\x01\x01");
  header[16] = 2;  // an executable
  header[18] = static_cast<char>(machine);
  return header + "\ntouch /ran-as-a-script\n";
}

std::string machineName() {
  struct utsname host {};
  uname(&host);
  return host.machine;
}

// The package's install step (dpkg's configure) puts the shipped guard at
// the kernel's path when none is there, adopts the running build and runs
// the guard's plan: a guard that cannot run on the device fails the
// installation with one line, instead of the next boot, and never reaches
// the kernel's path. One that is no program for this machine is never run
// at all: the kernel would refuse it, and the shell then run its bytes as
// a script. packaging/check-upgrade runs the same step with dpkg. The
// device's /usr/lib is the machine's, seen read-only: the step's shipped
// guard is moved to /opt here, and nothing else of it changes.
TEST_F(GuardPlan, TheInstallStepCatchesAGuardThatCannotRun) {
  const std::string shipped = "/opt/slotflip/slotflip-guard";
  struct Row {
    std::string what;
    void (*breakIt)(const std::string& path);
    std::vector<std::string> env;  // for the install step and the guard
    int exitCode;
    std::string err;
    bool runsNothing = false;  // the line alone, nothing else run or written
  };
  const std::vector<Row> rows = {
      {"a guard that runs", [](const std::string&) {}, {}, 0, ""},
      {"a guard the kernel will not start", [](const std::string& p) { changeMode(p, 0644); }, {},
       1,
       "slotflip-guard cannot run on this device: /opt/slotflip/slotflip-guard plan ended with "
       "status 126; do not boot through it\n"},
      {"a guard that dies",
       [](const std::string& p) { putFile(p, fileContent(faultyGuardPath()), 0755); },
       // A sanitized build would turn the signal into an exit status of its own.
       {"SLOTFLIP_TEST_FAULT=command:segv", "ASAN_OPTIONS=handle_segv=0"}, 1,
       "slotflip-guard cannot run on this device: /opt/slotflip/slotflip-guard plan ended with "
       "status 139; do not boot through it\n"},
      {"a guard for another machine", [](const std::string& p) { putFile(p, foreignProgram(), 0755); },
       {}, 1,
       "slotflip-guard cannot run on this device: /opt/slotflip/slotflip-guard is a program for "
       "another machine (ELF class, byte order, machine: 2 1 " +
           std::string(machineName() == "x86_64" ? "183" : "62") +
           "; uname -m: " + machineName() + "); do not boot through it\n",
       true},
      {"a guard that is a script",
       [](const std::string& p) { putFile(p, deviceScript("touch /ran-as-a-script\n"), 0755); }, {},
       1,
       "slotflip-guard cannot run on this device: /opt/slotflip/slotflip-guard is no ELF program "
       "this check can read; do not boot through it\n",
       true},
      {"a guard cut short", [](const std::string& p) { putFile(p, "\x7f" "ELF\x02\x01", 0755); }, {},
       1,
       "slotflip-guard cannot run on this device: /opt/slotflip/slotflip-guard is no ELF program "
       "this check can read; do not boot through it\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshDevice();
    putFile(bootPath("init"), initBuild("v1", ""), 0755);
    ASSERT_EQ(support::run({"-setup"}).exitCode, 0);
    removeEntry(devicePath("/usr/sbin/slotflip-guard"));
    makeDir(devicePath("/opt"));
    makeDir(devicePath("/opt/slotflip"));
    putFile(devicePath(shipped), fileContent(guardPath()), 0755);
    std::string step = fileContent(sourcePath("packaging/postinst"));
    const std::string from = "shipped=/usr/lib/slotflip/slotflip-guard\n";
    ASSERT_NE(step.find(from), std::string::npos);
    step.replace(step.find(from), from.size(), "shipped=" + shipped + "\n");
    putFile(devicePath("/tmp/postinst"), step, 0755);
    row.breakIt(devicePath(shipped));
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), row.env.begin(), row.env.end());
    command.insert(command.end(), {"/tmp/postinst", "configure"});
    RunResult configured = onDevice(command);
    EXPECT_EQ(configured.exitCode, row.exitCode) << ::testing::PrintToString(configured);
    EXPECT_TRUE(configured.err.ends_with(row.err)) << configured.err;
    if (row.runsNothing) {
      EXPECT_EQ(configured.err, row.err);
      EXPECT_EQ(configured.out, "");
      EXPECT_FALSE(exists(devicePath("/ran-as-a-script")));
      EXPECT_FALSE(exists(bootPath("guard.state")));
    }
    if (row.exitCode == 0) {
      EXPECT_TRUE(configured.out.starts_with(
          "slotflip-guard: installed /opt/slotflip/slotflip-guard at /usr/sbin/slotflip-guard "
          "directly: no guard was there\n"
          "slotflip-guard: adopted the build in slot a"))
          << configured.out;
      EXPECT_TRUE(contains(configured.out, "=== slotflip-guard plan ===\n"
                                           "Next boot:      slot a, confirmed\n"))
          << configured.out;
      EXPECT_TRUE(fileContent(devicePath("/usr/sbin/slotflip-guard")) == fileContent(guardPath()));
    } else {
      EXPECT_FALSE(exists(devicePath("/usr/sbin/slotflip-guard")));
    }
  }
}

}  // namespace
}  // namespace e2e
