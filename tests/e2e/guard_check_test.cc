// SPDX-License-Identifier: GPL-2.0-or-later
// slotflip-guard check on a device booted through the guard: a failing
// required check ends a trial at once and is named by the fallback, a
// failing wanted check does not block, a confirmed build is checked without
// falling back and costs a write only when its failing checks change, and
// the hooks run once each, after the verdict, whatever they do.
#include <signal.h>
#include <sys/stat.h>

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

// What a build runs as init to be judged by its checks.
constexpr std::string_view kChecks =
    "/usr/sbin/slotflip-guard check\necho \"check exit status $?\"\n";
// A restart that the test can see: the reboot command leaves a mark, and
// the forced restart ends the device's PID namespace.
constexpr std::string_view kQuickRestart = "reboot_grace = 1\nreboot_command = /sbin/reboot\n";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class GuardCheck : public GuardDevice {
 protected:
  void SetUp() override {
    GuardDevice::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this test the
    // folders would be made in a device that was not set up.
    if (HasFatalFailure()) return;
    prepareDevice();
  }

  // Kept apart from SetUp because a test that goes through several rows needs the same folders and
  // reboot command again after each freshDevice.
  void prepareDevice() {
    for (const char* dir : {"/etc/slotflip-guard", "/etc/slotflip-guard/required.d",
                            "/etc/slotflip-guard/wanted.d", "/etc/slotflip-guard/green.d",
                            "/etc/slotflip-guard/red.d"})
      makeDir(devicePath(dir));
    // The script only adds a line and returns, so it restarts nothing itself and the guard has to
    // go on to its forced restart. Each request leaves one line: a file holding exactly "asked"
    // once means one request.
    putFile(devicePath("/sbin/reboot"), deviceScript("echo asked >> /var/log/reboots\n"), 0755);
  }

  // To be used instead of freshDevice in this fixture's loops; the logs of one row would otherwise
  // count in the next, where a second restart would make "asked" appear twice.
  void freshCheckedDevice() {
    freshDevice();
    prepareDevice();
  }

  // A check or hook FOLDER/NAME of the device, a shell script.
  void putCheck(std::string_view folder, std::string_view name, std::string_view body) {
    // Mode 0755 matters: the guard does not start a check that others than root may write, and
    // counts it as failed, as the wanted check 30-loose shows.
    putFile(devicePath("/etc/slotflip-guard/" + std::string(folder) + "/" + std::string(name)),
            deviceScript(body), 0755);
  }

  std::string deviceStatus(std::string_view name) { return deviceValue("status", name); }

  // Gives an empty string for a file that does not exist, so comparing with "" is how the tests
  // say that a script did not get as far as writing its log.
  std::string deviceFile(std::string_view path) {
    const std::string p = devicePath(path);
    return exists(p) ? fileContent(p) : "";
  }
};

// Both rows run the same two boots: the trial of v2 in slot b, which 50-modem ends, and then the
// fallback to v1 in slot a. The status is read between the boots as well, since the cause has to
// be on record before the fallback uses it.
TEST_F(GuardCheck, AFailingRequiredCheckEndsTheTrialAtOnceAndTheFallbackNamesIt) {
  struct Row {
    std::string what;
    std::string check, settings;  // 50-modem and its own settings file
    std::string cause;            // as the record and the log say it
    std::string line;             // its first line
  };
  // The hanging check leaves two sleeps behind, one of them in a session of its own through
  // setsid, which a signal to the check's process group does not reach. With its timeout of 1 s
  // the trial has to end without waiting for either.
  const std::vector<Row> rows = {
      {"an exit status", "echo 'no carrier'\nexit 1\n", "",
       "required check 50-modem failed: exit status 1", "no carrier"},
      {"a hang past its own timeout",
       "echo waiting\nsleep 60 &\nsetsid sleep 60 &\nwait\n", "timeout = 1\n",
       "required check 50-modem failed: timed out after 1 s", "waiting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshCheckedDevice();
    arrangeAdopted("v1", kChecks);
    update("v2", kChecks);
    // With one attempt the boot right after the failed trial is already the fallback, and the
    // reason reads "1 of 1 trial boot".
    configure("attempts = 1\n" + std::string(kQuickRestart));
    // The numbers in the names set the order: 10-disk passes before the failing 50-modem, and
    // 90-late would come after it. One shows that earlier checks are run and logged, the other
    // that the run stops at the failure.
    putCheck("required.d", "10-disk", "exit 0\n");
    // Only the trial's build fails it.
    putCheck("required.d", "50-modem", "[ \"$SLOTFLIP_BOOT_KIND\" = trial ] || exit 0\n" + row.check);
    putCheck("required.d", "90-late", "echo ran >> /var/log/late\n");
    if (!row.settings.empty())
      putFile(devicePath("/etc/slotflip-guard/required.d/50-modem.conf"), row.settings, 0644);

    DeviceBoot trial = bootDevice();
    // A restart asked for inside a PID namespace ends its first process with SIGHUP, which is
    // signal 1, so a forced restart is seen here as exit status 129.
    EXPECT_EQ(trial.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(trial.run);
    // The build's init prints this line once the guard's check returns; its absence shows that the
    // restart came before control went back to init.
    EXPECT_FALSE(contains(trial.run.out, "check exit status")) << trial.run.out;
    EXPECT_EQ(deviceFile("/var/log/reboots"), "asked\n");
    // Has to be read before the next boot: there 50-modem passes, because the boot is no trial,
    // and 90-late may run and write this file.
    EXPECT_EQ(deviceFile("/var/log/late"), "") << "a check after the failed one ran";
    EXPECT_TRUE(contains(trial.kernelLog, "<5>slotflip-guard: check 10-disk passed\n"))
        << trial.kernelLog;
    EXPECT_TRUE(contains(trial.kernelLog, "<3>slotflip-guard: slot b: " + row.cause +
                                              "; ending the trial, restarting the machine\n"))
        << trial.kernelLog;
    EXPECT_EQ(deviceStatus("trial_end_b"), row.cause);
    EXPECT_EQ(deviceStatus("trial_end_line_b"), row.line);
    EXPECT_EQ(deviceStatus("trial_end_attempt_b"), "1");

    DeviceBoot fallback = bootDevice();
    // The fallback's reason is the recorded cause followed by the count, for the first row:
    // "required check 50-modem failed: exit status 1; 1 of 1 trial boot failed a required check".
    // The log, the status and the history must all give this same text.
    const std::string why = row.cause + "; 1 of 1 trial boot failed a required check";
    EXPECT_TRUE(contains(fallback.kernelLog, "): " + why + "\n")) << fallback.kernelLog;
    // v1 runs the same checks as v2; it passes because 50-modem exits 0 whenever
    // SLOTFLIP_BOOT_KIND is not "trial".
    EXPECT_TRUE(contains(fallback.run.out, "check exit status 0")) << fallback.run.out;
    EXPECT_EQ(deviceStatus("fallback_reason"), why);
    EXPECT_EQ(deviceStatus("fallback_check"), "50-modem");
    RunResult status = guardOnDevice({"status"});
    EXPECT_TRUE(contains(status.out, "(sha256:")) << status.out;
    EXPECT_TRUE(contains(status.out, why)) << status.out;
    // The history tells how the attempt ended and why the guard fell back.
    const std::string history = guardOnDevice({"history", "--script"}).out;
    EXPECT_TRUE(contains(history, "attempt='1' attempts='1' ended='because " + row.cause + "'"))
        << history;
    EXPECT_TRUE(contains(history, "' reason='" + why + "'\n")) << history;
  }
}

TEST_F(GuardCheck, AFailingWantedCheckIsReportedAndTheBootConfirmed) {
  arrangeAdopted("v1", kChecks);
  update("v2", kChecks);
  configure(kQuickRestart);
  // The checks are created out of order and in two folders on purpose. The log expected below has
  // them as 10, 20, 30, 70, so required and wanted checks are run as one list sorted by name, and
  // a failing wanted check does not keep 70-app from running.
  putCheck("required.d", "70-app", "echo \"app $SLOTFLIP_BOOT_KIND $SLOTFLIP_BOOT_SLOT\"\n");
  putCheck("wanted.d", "20-sensor", "echo 'sensor missing'\nexit 2\n");
  // The read fails only when standard input has nothing to give, so the line printed proves two
  // things about a check's surroundings: empty input, and / as its working directory.
  putCheck("required.d", "10-disk", "read x || echo \"nothing to read in $(pwd)\"\n");
  putCheck("wanted.d", "30-loose", "exit 0\n");
  // putCheck wrote the file with mode 0755; opening it to all writers makes the guard refuse to
  // start it. It is then reported as a failed check although its body would exit 0.
  ASSERT_EQ(chmod(devicePath("/etc/slotflip-guard/wanted.d/30-loose").c_str(), 0777), 0);
  DeviceBoot boot = bootDevice();
  EXPECT_TRUE(contains(boot.run.out, "slotflip-guard: confirmed slot b")) << boot.run.out;
  EXPECT_TRUE(contains(boot.run.out, "check exit status 0")) << boot.run.out;
  // Compared as one unbroken piece of the log, so that the order of the checks, and each check's
  // output coming before its verdict, are tested along with the wording.
  EXPECT_TRUE(contains(boot.kernelLog,
                       "<5>slotflip-guard: check 10-disk: nothing to read in /\n"
                       "<5>slotflip-guard: check 10-disk passed\n"
                       "<5>slotflip-guard: check 20-sensor: sensor missing\n"
                       "<4>slotflip-guard: wanted check 20-sensor failed: exit status 2; "
                       "reported, the confirmation goes ahead\n"
                       "<4>slotflip-guard: wanted check 30-loose failed: could not be started: "
                       "/etc/slotflip-guard/wanted.d/30-loose may be written by others than root; "
                       "reported, the confirmation goes ahead\n"
                       "<5>slotflip-guard: check 70-app: app trial b\n"
                       "<5>slotflip-guard: check 70-app passed\n"))
      << boot.kernelLog;
  EXPECT_EQ(statusValue("confirmed_b"), "yes");
  EXPECT_EQ(deviceStatus("checks_failed_wanted"), "20-sensor 30-loose");
  EXPECT_EQ(deviceStatus("checks_failed_required"), "");
  EXPECT_EQ(deviceFile("/var/log/reboots"), "");
  const std::string history = guardOnDevice({"history", "--script"}).out;
  // The configuration sets no attempts here, so the 3 is the guard's default.
  EXPECT_TRUE(contains(history, "attempt='1' attempts='3' ended='confirmed by check'")) << history;
  EXPECT_TRUE(contains(history, "event='confirmed' slot='b'")) << history;
  EXPECT_TRUE(contains(history, "' by='check'\n")) << history;
}

TEST_F(GuardCheck, AConfirmedBuildIsCheckedAndItsRecordChangesOnlyWithItsFailingChecks) {
  arrangeAdopted("v1", kChecks);
  // The check fails exactly while /etc/modem-broken exists, which lets the test break and mend the
  // same confirmed build between boots.
  putCheck("required.d", "50-modem", "[ ! -e /etc/modem-broken ]\n");
  putCheck("required.d", "60-app", "exit 0\n");
  // Identifies the record file by its inode number, which changes when another file takes its
  // place, and by the nanoseconds of its modification time, which change on a write in place.
  // Contents are not compared, so that writing the same failing set again would show.
  auto recordStamp = [&] {
    struct stat st {};
    if (stat(bootPath("guard.checks").c_str(), &st) != 0) return std::string("none");
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_nsec);
  };

  DeviceBoot healthy = bootDevice();
  EXPECT_TRUE(contains(healthy.run.out, "slot a is confirmed already")) << healthy.run.out;
  EXPECT_EQ(recordStamp(), "none") << "a healthy confirmed boot wrote";

  putFile(devicePath("/etc/modem-broken"), "");
  DeviceBoot broken = bootDevice();
  EXPECT_TRUE(contains(broken.run.out, "check exit status 1")) << broken.run.out;
  EXPECT_TRUE(contains(broken.run.err,
                       "slotflip-guard: required checks failed (50-modem); nothing confirmed, "
                       "nothing falls back\n"))
      << broken.run.err;
  EXPECT_TRUE(contains(broken.kernelLog,
                       "<3>slotflip-guard: required check 50-modem failed: exit status 1\n"))
      << broken.kernelLog;
  // The failing check is noted for the slot while the slot stays confirmed: the two values are
  // independent, and a later failure does not take a confirmation back.
  EXPECT_EQ(deviceStatus("failing_checks_a"), "50-modem");
  EXPECT_EQ(deviceStatus("confirmed_a"), "yes");
  const std::string written = recordStamp();
  EXPECT_NE(written, "none");

  // The failing set is 50-modem again, as at the boot before, so the stamp must stay as it was.
  DeviceBoot stillBroken = bootDevice();
  EXPECT_TRUE(contains(stillBroken.run.out, "record=confirmed")) << stillBroken.run.out;
  EXPECT_EQ(recordStamp(), written) << "the same failing set was written again";

  ASSERT_EQ(unlink(devicePath("/etc/modem-broken").c_str()), 0);
  DeviceBoot mended = bootDevice();
  EXPECT_TRUE(contains(mended.run.out, "check exit status 0")) << mended.run.out;
  // The set goes from 50-modem to empty, which is a change too: the record has to be written once
  // more, or the status would go on naming a check that now passes.
  EXPECT_EQ(deviceStatus("failing_checks_a"), "") << mended.kernelLog << mended.run.err;
  EXPECT_NE(recordStamp(), written);
  EXPECT_EQ(deviceFile("/var/log/reboots"), "");
}

// Every hook run adds a line to one shared log, so comparing the whole file after each stage shows
// which hooks ran, in what order and how often.
TEST_F(GuardCheck, HooksRunOnceAfterTheVerdictWhateverTheyDo) {
  arrangeAdopted("v1", kChecks);
  update("v2", kChecks);
  configure("attempts = 1\n" + std::string(kQuickRestart));
  putCheck("required.d", "50-modem", "[ ! -e /etc/modem-broken ]\n");
  // Exits 1 after writing its line, to show that a failing hook neither undoes the confirmation
  // nor is tried again at the next boot.
  putCheck("green.d", "migrate", "echo \"green $SLOTFLIP_BOOT_SLOT\" >> /var/log/hooks\nexit 1\n");
  putCheck("red.d", "tell",
           "echo \"red $SLOTFLIP_SWITCH $SLOTFLIP_SWITCH_FROM_SLOT $SLOTFLIP_SWITCH_TO_SLOT "
           "$SLOTFLIP_SWITCH_REASON\" >> /var/log/hooks\n");

  DeviceBoot confirmed = bootDevice();
  EXPECT_TRUE(contains(confirmed.run.out, "confirmed slot b")) << confirmed.run.out;
  EXPECT_TRUE(contains(confirmed.kernelLog,
                       "<3>slotflip-guard: hook green.d/migrate failed: exit status 1; the "
                       "verdict stands\n"))
      << confirmed.kernelLog;
  EXPECT_EQ(statusValue("confirmed_b"), "yes");
  (void)bootDevice();
  EXPECT_EQ(deviceFile("/var/log/hooks"), "green b\n") << "green.d ran on a confirmed boot";

  // A build whose check fails falls back; red.d then tells of it, once.
  update("v3", kChecks);
  putFile(devicePath("/etc/modem-broken"), "");
  DeviceBoot failed = bootDevice();
  EXPECT_EQ(failed.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(failed.run);
  // 50-modem does not look at the kind of boot, so with the file still there the confirmed build
  // in slot b would fail it too during the fallback boot.
  ASSERT_EQ(unlink(devicePath("/etc/modem-broken").c_str()), 0);
  DeviceBoot fallback = bootDevice();
  EXPECT_TRUE(contains(fallback.run.out, "record=fallback")) << fallback.run.out;
  (void)bootDevice();
  // v2 was confirmed in slot b, so v3 went to slot a and the switch is from a to b. One more boot
  // has run since the fallback, and a repeated red hook would have added a second line.
  EXPECT_EQ(deviceFile("/var/log/hooks"),
            "green b\nred fallback a b required check 50-modem failed: exit status 1; 1 of 1 "
            "trial boot failed a required check\n");
}

// The first boot runs the check in the background, so that init can end while the hook is still at
// work; the end of a PID namespace's first process kills everything else in it. Later boots find
// /etc/second-boot and run the check in the foreground.
TEST_F(GuardCheck, GreenHooksCutShortRunAgainAtTheNextCheck) {
  arrangeAdopted("v1", kChecks);
  // The first boot's init ends while the hook runs: a power cut, for the
  // device's processes.
  update("v2",
         "if [ -e /etc/second-boot ]; then /usr/sbin/slotflip-guard check; exit; fi\n"
         "touch /etc/second-boot\n/usr/sbin/slotflip-guard check &\n"
         "while [ ! -e /var/log/hook-started ]; do sleep 0.1; done\n");
  // The first run marks its start, makes hook-once and sleeps 30 s, long enough for init to end
  // first, so "done" is not written. A later run finds hook-once, skips the sleep and writes it.
  putCheck("green.d", "migrate",
           "touch /var/log/hook-started\n[ -e /var/log/hook-once ] || { touch /var/log/hook-once; "
           "sleep 30; }\necho done >> /var/log/hooks\n");
  DeviceBoot cut = bootDevice();
  // The confirmation is on record although the hook was cut, so the second boot is a confirmed one
  // and still has to know that the hooks are owed.
  EXPECT_EQ(statusValue("confirmed_b"), "yes");
  EXPECT_EQ(deviceFile("/var/log/hooks"), "");
  DeviceBoot next = bootDevice();
  EXPECT_TRUE(contains(next.kernelLog, "<5>slotflip-guard: hook green.d/migrate done\n"))
      << next.kernelLog;
  // Written by the second boot. The third boot runs the same check, and the file must still hold a
  // single line after it, as the hook has completed once.
  EXPECT_EQ(deviceFile("/var/log/hooks"), "done\n");
  (void)bootDevice();
  EXPECT_EQ(deviceFile("/var/log/hooks"), "done\n");
}

TEST_F(GuardCheck, ACheckStillRunningAtTheDeadlineIsNamed) {
  arrangeAdopted("v1", kChecks);
  update("v2", kChecks);
  // The check may take 60 s but the boot only 10 s, so it is the deadline and not the check's own
  // timeout that ends this trial; the recorded cause must say which.
  configure("confirm_deadline = 10\ncheck_timeout = 60\n" + std::string(kQuickRestart));
  putCheck("required.d", "50-slow", "echo slow\nexec sleep 60\n");
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(boot.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(boot.run);
  const std::string cause =
      "required check 50-slow failed: still running at the deadline, 10 s after the start";
  EXPECT_TRUE(contains(boot.kernelLog, "slot b: " + cause)) << boot.kernelLog;
  EXPECT_EQ(deviceStatus("trial_end_b"), cause);
}

// This build's init loops without calling the guard, so no check is there to blame: the restart
// has to come from the watcher alone, and the number of failed checks stays 0.
TEST_F(GuardCheck, TheDeadlinesWatcherRecordsWhyItRestarted) {
  arrangeAdopted("v1", kChecks);
  update("v2", "while :; do sleep 1; done\n");
  configure("confirm_deadline = 10\n" + std::string(kQuickRestart));
  DeviceBoot boot = bootDevice();
  EXPECT_EQ(boot.run.exitCode, 128 + SIGHUP) << ::testing::PrintToString(boot.run);
  EXPECT_EQ(deviceStatus("trial_end_b"), "not confirmed within 10 s of its start");
  EXPECT_EQ(deviceStatus("trial_failed_checks_b"), "0");
}

// The lock holder and the confirmation append to the same file, so the order of its lines is the
// order of events. Init starts the confirmation once /tmp/held shows the lock taken, waiting 200
// times 0.05 s, about 10 s, at most. A confirmation that ignored the lock would print its line
// before "released".
TEST_F(GuardCheck, AConfirmationWaitsForTheBootDirectorysLock) {
  arrangeAdopted("v1", kChecks);
  // Another writer holds the lock for a second, and says when it lets go.
  update("v2",
         "flock /usr/orvanta/boot sh -c 'touch /tmp/held; sleep 1; echo released >> /tmp/order' &\n"
         "n=0; while [ ! -e /tmp/held ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done\n"
         "/usr/sbin/slotflip-guard confirm >> /tmp/order\nwait\ncat /tmp/order\n");
  DeviceBoot boot = bootDevice();
  EXPECT_TRUE(contains(boot.run.out, "released\nslotflip-guard: confirmed slot b (sha256:"))
      << boot.run.out;
}

TEST_F(GuardCheck, PlanWarnsWhenTheChecksMayOutlastTheDeadline) {
  arrangeAdopted("v1", kChecks);
  // One check of at most 200 s stays below the 300 s deadline that holds when none is configured,
  // so the first plan gives no warning.
  configure("check_timeout = 200\n");
  putCheck("required.d", "10-a", "exit 0\n");
  RunResult one = guardOnDevice({"plan", "--script"});
  EXPECT_TRUE(contains(one.out, "checks='1'\nchecks_worst_case='200'\nchecks_warning=''\n"))
      << one.out;
  putCheck("wanted.d", "20-b", "exit 0\n");
  // One retry makes two runs of up to 200 s with 10 s between them, 410 s for this check; with the
  // 200 s of 10-a that is 610 s. Wanted checks count as well, since they too run before the
  // confirmation.
  putFile(devicePath("/etc/slotflip-guard/wanted.d/20-b.conf"), "retries = 1\ninterval = 10\n",
          0644);
  RunResult three = guardOnDevice({"plan"});
  EXPECT_TRUE(contains(three.out,
                       "Warning:        the health checks may take up to 610 s after the start, "
                       "longer than confirm_deadline (300 s): a trial whose checks take that "
                       "long is restarted before it is confirmed\n"))
      << three.out;
}

}  // namespace
}  // namespace e2e
