# SPDX-License-Identifier: GPL-2.0-or-later
"""The systemd machine's scenario: a Debian 12 device with systemd whose
root was set up in a chroot as the deployment guide tells an image builder
(harness/debian_root.py), booting through slotflip-guard on the guide's
kernel command line. Its slots hold the launcher example, which starts
systemd; systemd confirms a boot through boot-complete.target, the
guard's confirmation unit and a health check, and feeds the watchdog
itself (RuntimeWatchdogSec=, watchdog_handback = init). Every boot runs
the steps of tests/vm/systemd_step, the bad build's too: a health check
that fails does not stop the rest of the system."""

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
SLOW_UNIT = "vmtest-slow-stop.service"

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
DEADLINE_PASSED = re.escape(f"slot a: not confirmed within {DEADLINE} s of its start; restarting the machine")
REASON = f"{ATTEMPTS} trial boots ended without confirmation"
# What the package's installation says in the guide's chroot steps, which
# put the init in place before it.
NOT_ARRANGED = ("slotflip-guard: the boot directory is not arranged yet (/usr/orvanta/boot/init "
                "is not a link); nothing adopted: run slotflip -setup, then slotflip-guard adopt")


class SystemdDevice(Scenario):
    """The first boot of the image, a confirmed boot of the launcher the
    guide's steps set up, installs a good update; its trial boot confirms
    through systemd with the watchdog in systemd's hands and stays up past
    the deadline and the watchdog's timeout, then installs a build the
    health check fails. That build's two trial boots never confirm, and
    the deadline asks systemd for a clean reboot, which a service slow to
    stop holds up the first time for systemd's whole stop timeout; each
    next boot reads in the journal how the shutdown before it ended. Then
    the guard falls back to the good update by itself."""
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
        self.expect_guard(b, COPIED, confirmed("a"))
        self.expect_booted_line(b, "slot a, confirmed")
        self.expect_guard_status(b, booted="confirmed", booted_slot="a", link_slot="a", trial_pending="no",
                                 confirmed_a="yes", sha256_a="launcher", confirmed_b="no")
        self.expect_unit(b, CONFIRM_UNIT, "active", "success", "slotflip-guard: slot a is confirmed already")
        self.expect_step(b, f"update:{builds('launcher-good')}", 0, "✓ Init updated — active slot: b")

        b = self.boot([f"unit:{CONFIRM_UNIT}", r"journal:0:systemd\[1\]: (Using hardware watchdog|Watchdog running)",
                       f"stay:{DEADLINE + 10}", "guard-status", f"update:{builds('launcher-unhealthy')}",
                       "poweroff"])
        self.expect_device(b, "launcher-good", "init-b", "trial", POWEROFF)
        self.expect_guard(b, trial("b", 1), *ARMED)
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

        # The first trial boot of the unhealthy build, whose shutdown the
        # slow service holds up.
        b = self.boot(["guard-status", f"unit:{HEALTH_UNIT}", f"unit:{CONFIRM_UNIT}", f"start:{SLOW_UNIT}"])
        self.expect_failed_trial(b, 1)
        self.expect_unit(b, HEALTH_UNIT, "failed", "exit-code")
        self.expect_unit(b, CONFIRM_UNIT, "inactive", "success",
                         "Dependency failed for slotflip-guard-confirm.service - "
                         "Confirm the init build this boot started.")
        self.expect_step(b, f"start:{SLOW_UNIT}", 0)

        b = self.boot(["guard-status", f"journal:-1:{SHUTDOWN}", f"journal:0:{RECOVERY}"])
        self.expect_failed_trial(b, 2)
        self.expect_clean_shutdown(b, 1, slow=True)

        b = self.boot(["guard-status", f"unit:{CONFIRM_UNIT}", f"journal:-1:{SHUTDOWN}",
                       f"journal:0:{RECOVERY}", "dmesg:slotflip-guard", "status", "poweroff"])
        self.expect_device(b, "launcher-good", "init-b", "fallback", POWEROFF)
        fallback = re.escape(f"falling back from slot a (sha256:{digest['launcher-unhealthy']}) to slot b "
                             f"(sha256:{digest['launcher-good']}): {ATTEMPTS} trial boots of slot a ended "
                             "without confirmation")
        self.expect_guard(b, fallback)
        self.check(any(re.search(r"\] slotflip-guard: " + fallback + "$", line) for line in b.klog()),
                   "the kernel log has no line for the fallback")
        self.expect_booted_line(b, "slot b, after an automatic fallback")
        self.expect_guard_status(b, booted="fallback", booted_slot="b", link_slot="b", trial_pending="no",
                                 confirmed_a="no", confirmed_b="yes", sha256_b="launcher-good",
                                 fallback_from="a", fallback_from_sha256="launcher-unhealthy",
                                 fallback_to="b", fallback_to_sha256="launcher-good", fallback_reason=REASON)
        self.expect_unit(b, CONFIRM_UNIT, "active", "success", "slotflip-guard: slot b is confirmed already")
        self.expect_clean_shutdown(b, 2, slow=False)
        self.expect_slots(b, "b", "launcher-unhealthy", "launcher-good")

    # --- Checks -------------------------------------------------------------------

    def expect_device(self, b, build, link, guard, end):
        """b started build (a launcher copy) through the live link, which
        named link, as what guard says, with systemd as process 1; the
        steps ran, and the boot ended by end."""
        self.check(b.build == build, f"booted '{b.build or 'nothing'}', expected {build}")
        self.check(b.field("pid") == "1", "systemd did not run as PID 1")
        self.check(b.guard == guard, f"the guard started it as '{b.guard}', expected {guard}")
        self.check(b.field("link") == link, f"live link '{b.field('link')}', expected '{link}'")
        self.check(b.finished, "the steps did not end")
        self.check(b.end == end, f"the boot ended by '{b.end}', expected {end}")
        failures = b.failures()
        self.check(not failures, failures[0] if failures else "")

    def expect_failed_trial(self, b, n):
        """b is trial boot n of the unhealthy build in slot a: it never
        confirms, and the deadline's clean reboot, not a forced one, ends
        it."""
        self.expect_device(b, "launcher-unhealthy", "init-a", "trial", RESET)
        self.expect_guard(b, trial("a", n), *ARMED, DEADLINE_PASSED)
        self.expect_guard_status(b, booted="trial", booted_slot="a", trial_pending="yes",
                                 attempts_left=str(ATTEMPTS - n), confirmed_a="no",
                                 confirmed_b="yes", sha256_b="launcher-good")
        passed = [t for line, t in b.guard_log() if re.fullmatch(DEADLINE_PASSED, line)]
        if passed and b.times:
            self.shutdowns.append((b.number, b.times[-1] - passed[0]))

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

    def expect_clean_shutdown(self, b, n, slow):
        """The journal shows that the shutdown of the boot before b, trial
        boot n of the unhealthy build, went to its end (with slow, after
        waiting systemd's stop timeout for the slow service) without the
        guard forcing the restart, and b's journald found nothing to
        recover."""
        self.expect_journal(b, "-1", [TRIAL_BOOT.replace("[0-9]+", str(n)), *([SLOW_KILLED] if slow else []),
                                      *SHUTDOWN_DONE],
                            absent=[FORCED] + ([] if slow else ["vmtest-slow-stop"]))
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
            lines.append("The shutdowns the guard's deadline asked systemd for, from the deadline's line to "
                         f"the restart (the first with a service slow to stop; systemd's stop timeout "
                         f"{STOP_TIMEOUT} s): " + ", ".join(f"boot {n} {s:.0f} s" for n, s in self.shutdowns))
        return lines
