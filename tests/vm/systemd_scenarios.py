# SPDX-License-Identifier: GPL-2.0-or-later
"""The systemd machine's scenario: a Debian 12 device with systemd whose
root was set up in a chroot as the deployment guide tells an image builder
(harness/debian_root.py), booting through slotflip-guard on the guide's
kernel command line. Its slots hold the launcher example, which starts
systemd; systemd confirms a boot through boot-complete.target, the
guard's confirmation unit, which runs slotflip-guard check, a health check
unit and a folder check, and feeds the watchdog itself
(RuntimeWatchdogSec=, watchdog_handback = init). Every boot that gets to
it runs the steps of tests/vm/systemd_step; a trial boot whose checks end
it runs none, and the next boot reads its journal."""

import re

from harness.boot import POWEROFF, RESET
from harness.debian_root import GUARD_CONFIG, RUNTIME_WATCHDOG
from harness.scenario import FRESH, GUARD, Scenario

ATTEMPTS = GUARD_CONFIG["attempts"]
DEADLINE = GUARD_CONFIG["confirm_deadline"]
# The guide's command line; loglevel=6 puts the guard's lines on the console.
KERNEL_ARGS = ("panic=10", "loglevel=6")
STOP_TIMEOUT = 90   # systemd's default for a service to stop
CONFIRM_UNIT = "slotflip-guard-confirm.service"
HEALTH_UNIT = "device-health.service"
FOLDER_CHECK = "50-device"

# The journal lines that tell how a boot's shutdown went, as extended
# regular expressions (the guest's grep -E takes them too): which trial
# boot it was, systemd waiting for the slow service and killing it,
# reaching the reboot, handing over to systemd-shutdown, journald closing
# its files itself, and the guard forcing the restart.
TRIAL_BOOT = r"slotflip-guard: slot a: trial boot [0-9]+ of "
SLOW_KILLED = r"vmtest-slow-stop\.service: State 'stop-sigterm' timed out"
SHUTDOWN_DONE = (r"Reached target reboot\.target", r"systemd-shutdown\[1\]: Sending SIGTERM to remaining processes",
                 r"systemd-journald\[[0-9]+\]: Journal stopped")
FORCED = "restarting it by force"
SHUTDOWN = "|".join((TRIAL_BOOT, SLOW_KILLED, *SHUTDOWN_DONE, FORCED, "vmtest-slow-stop"))
# What journald says at start when it finds a file left open by a boot that
# ended before it could close it.
RECOVERY = r"uncleanly shut down|corrupted|renaming and replacing"


def builds(name):
    return f"/vmtest/builds/{name}"


# The guard's kernel log lines, as expect_guard takes them.
COPIED = re.escape("slot a holds its confirmed build under a new identity (a copy, with the same digest); "
                   "recording it")


def confirmed(slot):
    return re.escape(f"booting slot {slot}, confirmed")


def trial(slot, n):
    return re.escape(f"slot {slot}: trial boot {n} of {ATTEMPTS} of a build not yet confirmed")


# The watchdog's timeout is the guard's default; systemd sets its own at
# once.
ARMED = (re.escape("a kernel panic restarts the machine (panic=10)"),
         r"watchdog armed: it restarts the machine \d+ s from now unless it is fed or the boot confirmed",
         re.escape(f"a boot not confirmed within {DEADLINE} s restarts the machine"))
CHECK_PASSED = re.escape(f"check {FOLDER_CHECK} passed")
UNIT_FAILED = f"required unit {HEALTH_UNIT} failed: exit-code"
CHECK_FAILED = f"required check {FOLDER_CHECK} failed: exit status 1"
REASON = f"{CHECK_FAILED}; {ATTEMPTS} of {ATTEMPTS} trial boots failed a required check"


def ended(cause):
    """The guard's lines once a required check has ended a trial."""
    return [re.escape(f"slot a: {cause}; ending the trial, restarting the machine")]
# What the package's installation says in the guide's chroot steps, which
# put the init in place before it.
NOT_ARRANGED = ("slotflip-guard: the boot directory is not arranged yet (/usr/orvanta/boot/init "
                "is not a link); nothing adopted: run slotflip -setup, then slotflip-guard adopt")


class SystemdDevice(Scenario):
    """The first boot of the image, a confirmed boot of the launcher the
    guide's steps set up, installs a good update; its trial boot confirms
    through systemd with the watchdog in systemd's hands and stays up past
    the deadline and the watchdog's timeout, then installs a build the
    device does not work with. Its first trial boot fails the health check
    unit, which makes boot-complete.target fail; the confirmation unit,
    which only wants the target, runs check all the same, which ends the
    trial at once, naming the unit, and asks systemd for a clean reboot,
    which a service slow to stop holds up for systemd's whole stop
    timeout. Its second fails the folder check, which ends it the same
    way. Then the guard falls back to the good update by itself, naming
    the check; red.d tells of it, and the journal shows that both
    shutdowns ran to their end."""
    number = 16
    title = "systemd: a Debian device, unattended"
    base = FRESH
    init = GUARD
    watchdog = True
    kernel_args = KERNEL_ARGS

    def __init__(self, ctx):
        super().__init__(ctx)
        self.shutdowns = []   # (boot, seconds from the deadline's line to the machine's end)
        self.confirmed_after = None   # seconds from the guard's start to the trial's confirmation

    def run(self):
        digest = self.ctx.image.digest
        self.check(NOT_ARRANGED in self.ctx.image.made_with,
                   f"in the chroot, dpkg -i did not say '{NOT_ARRANGED}'")
        # In the chroot, the guide's steps ended with slot a confirmed.
        self.check(any(re.fullmatch(rf"Slot a:\s+confirmed, sha256:{digest['launcher']}\.\.\.", line)
                       for line in self.ctx.image.made_with),
                   "in the chroot, slotflip-guard status did not say 'Slot a: confirmed'")
        b = self.boot(["guard-status", f"unit:{CONFIRM_UNIT}", f"update:{builds('launcher-good')}",
                       "poweroff"])
        # The image's copy of the root gave the adopted build a new inode and
        # times: the guard knows it again by its digest.
        self.expect_device(b, "launcher", "init-a", "confirmed", POWEROFF)
        self.expect_guard(b, COPIED, confirmed("a"), CHECK_PASSED)
        self.expect_booted_line(b, "slot a, confirmed")
        self.expect_guard_status(b, booted="confirmed", booted_slot="a", link_slot="a", trial_pending="no",
                                 confirmed_a="yes", sha256_a="launcher", confirmed_b="no")
        self.expect_unit(b, CONFIRM_UNIT, "active", "success", "slotflip-guard: slot a is confirmed already")
        self.expect_step(b, f"update:{builds('launcher-good')}", 0, "✓ Init updated — active slot: b")

        b = self.boot([f"unit:{CONFIRM_UNIT}", r"journal:0:systemd\[1\]: (Using hardware watchdog|Watchdog running)",
                       f"stay:{DEADLINE + 10}", "guard-status", f"update:{builds('launcher-unhealthy')}",
                       "poweroff"])
        self.expect_device(b, "launcher-good", "init-b", "trial", POWEROFF)
        self.expect_guard(b, trial("b", 1), *ARMED, CHECK_PASSED)
        self.expect_unit(b, CONFIRM_UNIT, "active", "success",
                         f"slotflip-guard: confirmed slot b (sha256:{digest['launcher-good']})")
        said = b.step_out(f"unit:{CONFIRM_UNIT}")
        self.check(not any("WARNING" in line or "busy" in line for line in said),
                   f"confirm warned: {[line for line in said if 'WARNING' in line or 'busy' in line]}")
        self.confirmed_after = self.kernel_seconds(said, "slotflip-guard: confirmed slot b ") - \
            self.kernel_seconds(b.lines, "slotflip-guard: ")
        # systemd took the watchdog over from the guard, with its own timeout,
        # and the machine outlived that timeout and the deadline.
        self.expect_journal(b, "0", [r"Using hardware watchdog 'i6300ESB timer'",
                                     rf"Watchdog running with a hardware timeout of {RUNTIME_WATCHDOG}s"])
        self.expect_step(b, f"stay:{DEADLINE + 10}", 0)
        self.expect_guard_status(b, booted="trial", booted_slot="b", link_slot="b", trial_pending="no",
                                 confirmed_a="yes", sha256_a="launcher", confirmed_b="yes",
                                 sha256_b="launcher-good")
        self.expect_step(b, f"update:{builds('launcher-unhealthy')}", 0, "✓ Init updated — active slot: a")

        # The first trial boot of the unhealthy build: its unit fails, and a
        # service slow to stop holds up the shutdown the check asks for.
        b = self.boot(["guard-status"])
        self.expect_failed_trial(b, 1, [re.escape(UNIT_FAILED), *ended(UNIT_FAILED)])
        # The second: the unit passes, the folder check fails.
        b = self.boot()
        self.expect_failed_trial(b, 2, [re.escape(f"check {FOLDER_CHECK}: the device does not work with this build"),
                                        re.escape(CHECK_FAILED), *ended(CHECK_FAILED)])

        b = self.boot(["guard-status", f"unit:{CONFIRM_UNIT}", f"unit:{HEALTH_UNIT}", f"journal:-2:{SHUTDOWN}",
                       f"journal:-1:{SHUTDOWN}", f"journal:0:{RECOVERY}", "hooks", "dmesg:slotflip-guard",
                       "status", "poweroff"])
        self.expect_device(b, "launcher-good", "init-b", "fallback", POWEROFF)
        fallback = re.escape(f"falling back from slot a (sha256:{digest['launcher-unhealthy']}) to slot b "
                             f"(sha256:{digest['launcher-good']}): {REASON}")
        self.expect_guard(b, fallback, re.escape("hook red.d/tell done"), CHECK_PASSED)
        self.check(any(re.search(r"\] slotflip-guard: " + fallback + "$", line) for line in b.klog()),
                   "the kernel log has no line for the fallback")
        self.expect_booted_line(b, "slot b, after an automatic fallback")
        self.expect_guard_status(b, booted="fallback", booted_slot="b", link_slot="b", trial_pending="no",
                                 confirmed_a="no", confirmed_b="yes", sha256_b="launcher-good",
                                 fallback_from="a", fallback_from_sha256="launcher-unhealthy",
                                 fallback_to="b", fallback_to_sha256="launcher-good", fallback_reason=REASON,
                                 fallback_check=FOLDER_CHECK, trial_failed_checks_a=str(ATTEMPTS),
                                 trial_end_a=CHECK_FAILED, trial_end_attempt_a=str(ATTEMPTS),
                                 trial_end_line_a="the device does not work with this build")
        self.expect_unit(b, CONFIRM_UNIT, "active", "success", "slotflip-guard: slot b is confirmed already")
        self.expect_unit(b, HEALTH_UNIT, "active", "success")
        self.expect_step(b, "hooks", 0, f"tell fallback a b {REASON}")
        self.expect_clean_shutdown(b, "-2", 1, slow=True)
        self.expect_clean_shutdown(b, "-1", 2, slow=False)
        self.expect_slots(b, "b", "launcher-unhealthy", "launcher-good")

    # --- Checks -------------------------------------------------------------------

    def expect_device(self, b, build, link, guard, end, steps=True):
        """b started build (a launcher copy) through the live link, which
        named link, as what guard says, with systemd as process 1; the
        steps ran (or, without steps, none did), and the boot ended by
        end."""
        self.check(b.build == build, f"booted '{b.build or 'nothing'}', expected {build}")
        self.check(b.field("pid") == "1", "systemd did not run as PID 1")
        self.check(b.guard == guard, f"the guard started it as '{b.guard}', expected {guard}")
        self.check(b.field("link") == link, f"live link '{b.field('link')}', expected '{link}'")
        self.check(b.finished == steps, "the steps did not end" if steps else "the steps ran")
        self.check(b.end == end, f"the boot ended by '{b.end}', expected {end}")
        failures = b.failures()
        self.check(not failures, failures[0] if failures else "")

    def expect_failed_trial(self, b, n, lines):
        """b is trial boot n of the unhealthy build in slot a: its checks
        end it with lines, by the clean reboot they ask systemd for, before
        the steps run."""
        self.expect_device(b, "launcher-unhealthy", "init-a", "trial", RESET, steps=False)
        self.expect_guard(b, trial("a", n), *ARMED, *lines)
        ended = [t for line, t in b.guard_log() if line.endswith("; ending the trial, restarting the machine")]
        if ended and b.times:
            self.shutdowns.append((b.number, b.times[-1] - ended[0]))

    def expect_booted_line(self, b, what):
        """slotflip-guard status says Booted: what, after its padding."""
        self.check(any(re.fullmatch(r"Booted:\s+" + re.escape(what), line)
                       for line in b.step_out("guard-status")),
                   f"guard status: no line 'Booted: {what}'")

    def expect_unit(self, b, unit, state, result, *messages):
        """The unit's state and result, and messages in its journal."""
        out = b.step_out(f"unit:{unit}")
        self.check(f"ActiveState={state}" in out and f"Result={result}" in out,
                   f"{unit}: {[line for line in out if line.startswith(('ActiveState=', 'Result='))]}, "
                   f"expected ActiveState={state} Result={result}")
        for message in messages:
            self.check(any(line.endswith(": " + message) for line in out), f"{unit}: no message '{message}'")

    def journal(self, b, boot):
        """The lines that the step journal:BOOT:... showed, and how many
        entries that boot's journal has."""
        step = next((s for s in (line.removeprefix("@@ STEP-BEGIN ") for line in b.lines
                                 if line.startswith(f"@@ STEP-BEGIN journal:{boot}:"))), None)
        out = b.step_out(step) if step else []
        entries = next((int(line.split()[2]) for line in out if line.startswith("@@ ENTRIES ")), 0)
        return [line for line in out if not line.startswith("@@ ")], entries

    def expect_journal(self, b, boot, patterns, absent=()):
        lines, entries = self.journal(b, boot)
        if not self.check(entries > 0, f"the journal of boot {boot} has no entries"):
            return
        for pattern in patterns:
            self.check(any(re.search(pattern, line) for line in lines),
                       f"the journal of boot {boot} has no line '{pattern}'")
        for pattern in absent:
            found = [line for line in lines if re.search(pattern, line)]
            self.check(not found, f"the journal of boot {boot} has '{found[0] if found else ''}'")

    def expect_clean_shutdown(self, b, boot, n, slow):
        """The journal shows that the shutdown of boot (-1 the one before b),
        trial boot n of the unhealthy build, went to its end (with slow,
        after waiting systemd's stop timeout for the slow service) without
        the guard forcing the restart, and b's journald found nothing to
        recover."""
        self.expect_journal(b, boot, [TRIAL_BOOT.replace("[0-9]+", str(n)), *([SLOW_KILLED] if slow else []),
                                      *SHUTDOWN_DONE],
                            absent=[FORCED] + ([] if slow else [SLOW_KILLED, "Stopping vmtest-slow-stop"]))
        self.expect_journal(b, "0", [], absent=[RECOVERY])

    @staticmethod
    def kernel_seconds(lines, text):
        """The kernel's time stamp of the first of lines that holds text."""
        for line in lines:
            m = re.match(r"\[\s*(\d+\.\d+)\] (.*)", line)
            if m and text in m.group(2):
                return float(m.group(1))
        return float("nan")

    def report(self):
        lines = []
        if self.confirmed_after is not None:
            lines.append(f"The good update's trial boot confirmed {self.confirmed_after:.1f} s after the guard "
                         f"started it (confirm_deadline {DEADLINE} s)")
        if self.shutdowns:
            lines.append("The shutdowns the guard's checks asked systemd for, from the check's line to "
                         f"the restart (the first with a service slow to stop; systemd's stop timeout "
                         f"{STOP_TIMEOUT} s): " + ", ".join(f"boot {n} {s:.0f} s" for n, s in self.shutdowns))
        return lines
