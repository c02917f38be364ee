# SPDX-License-Identifier: GPL-2.0-or-later
"""The boot guard's scenarios: the device of the deployment guide booting
through slotflip-guard (init=/usr/sbin/slotflip-guard) on a kernel command
line that never changes and carries no panic=, so that the kernel's default
leaves a panic standing unless the guard sets it. Each starts from the disk
as the first boot's setup and adoption left it: slots a and b hold v1, the
live link names init-a, and v1 is confirmed in slot a. After the update
that starts a scenario, its boots run unattended: the control disk says
what a good build does once it is up, and the bad builds never read it."""

import re

from harness.boot import PANIC, RESET, WATCHDOG
from harness.disk import GUARD_CONFIG
from harness.scenario import GUARD, Scenario

ATTEMPTS = GUARD_CONFIG["attempts"]
DEADLINE = GUARD_CONFIG["confirm_deadline"]

# What the test looks at once a good build is up; the confirmation comes
# first, as the last line of the device's start-up.
CHECKS = ["confirm", "guard-status", "status", "dmesg:slotflip-guard"]


def builds(name):
    return f"/vmtest/builds/{name}"


# The guard's kernel log lines, as expect_guard takes them.
def confirmed(slot):
    return re.escape(f"booting slot {slot}, confirmed")


def trial(n):
    return re.escape(f"slot b: trial boot {n} of {ATTEMPTS} of a build not yet confirmed")


PANIC_ARMED = re.escape(f"a kernel panic restarts the machine after {GUARD_CONFIG['panic_reboot']} s")
NO_WATCHDOG = re.escape("no watchdog device; the deadline alone restarts a hung trial")
WATCHDOG_ARMED = re.escape(f"watchdog armed: it restarts the machine {GUARD_CONFIG['watchdog_timeout']} s "
                           "from now unless it is fed or the boot confirmed")
DEADLINE_ARMED = re.escape(f"a boot not confirmed within {DEADLINE} s restarts the machine")
DEADLINE_PASSED = re.escape(f"slot b: not confirmed within {DEADLINE} s of its start; restarting the machine")
INTERRUPTED = re.escape("recording the fallback from slot b that a power cut interrupted")
REASON = f"{ATTEMPTS} trial boots ended without confirmation"


def fallback_line(bad, digest):
    return re.escape(f"falling back from slot b (sha256:{digest[bad]}) to slot a "
                     f"(sha256:{digest['v1']}): {ATTEMPTS} trial boots of slot b ended "
                     "without confirmation")


class GuardScenario(Scenario):
    init = GUARD
    # loglevel=6 shows the guard's lines (notices) on the console, where they
    # stay readable for boots that never get to run a step.
    kernel_args = ("loglevel=6",)

    def armed(self):
        """What a trial boot's guard arms, as its lines after the first."""
        return [PANIC_ARMED, WATCHDOG_ARMED if self.watchdog else NO_WATCHDOG, DEADLINE_ARMED]

    def update_to(self, build):
        """Boot 1: the first boot through the guard after the adoption is a
        confirmed boot of v1, which installs build into slot b. Its steps
        stay on the control disk until the next boot() that gives steps."""
        b = self.boot(["guard-status", f"update:{builds(build)}"])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.expect_guard(b, confirmed("a"))
        self.expect_guard_status(b, booted="confirmed", link_slot="a", trial_pending="no",
                                 confirmed_a="yes", sha256_a="v1", confirmed_b="no")
        self.expect_step(b, f"update:{builds(build)}", 0, "✓ Init updated — active slot: b")
        return b

    def expect_back_on_v1(self, b, bad, kind="fallback"):
        """b is the boot that the guard's fallback from bad left: v1 from
        slot a, confirmed, and both status commands and the kernel log say
        what happened. kind is what the guard started: fallback, or
        confirmed for the boot after a cut that fell after the switch."""
        digest = self.ctx.image.digest
        self.expect_boot(b, "v1", "init-a", guard=kind)
        self.expect_step(b, "confirm", 0, "slotflip-guard: slot a is confirmed already")
        self.expect_guard_status(b, booted=kind, booted_slot="a", link_slot="a", trial_pending="no",
                                 confirmed_a="yes", sha256_a="v1", confirmed_b="no",
                                 fallback_from="b", fallback_from_sha256=bad, fallback_to="a",
                                 fallback_to_sha256="v1", fallback_reason=REASON)
        said = b.step_out("guard-status")
        if kind == "fallback":
            self.check("Booted:         slot a, after an automatic fallback" in said,
                       "guard status: no line 'Booted: slot a, after an automatic fallback'")
        self.check(any(line.startswith("Last fallback:  ") and line.endswith(
            f", from slot b (sha256:{digest[bad]}...) to slot a (sha256:{digest['v1']}...): {REASON}")
            for line in said), "guard status: no 'Last fallback:' line naming both builds")
        # dmesg shows what the console showed: the fallback in the boot that
        # made it, and in the boot after a cut that interrupted it, the guard
        # finishing it.
        for pattern in (fallback_line(bad, digest), INTERRUPTED):
            if any(re.fullmatch(pattern, line) for line in b.guard_lines()):
                self.check(any(re.search(r"\] slotflip-guard: " + pattern + "$", line) for line in b.klog()),
                           f"the kernel log has no line '{pattern}'")
        self.expect_slots(b, "a", "v1", bad)


class TrialConfirmed(GuardScenario):
    """A trial boot that confirms, on a machine whose watchdog the guard
    arms: the confirmation stops the watchdog and ends the deadline's
    watch, so the device stays up past both; the next boot is a confirmed
    boot that writes nothing."""
    number = 9
    title = "guard: a good update"
    watchdog = True
    watchdog_initrd = True

    def run(self):
        self.update_to("v2")
        stay = DEADLINE + 5
        b = self.boot(["guard-status", "confirm", "status", f"sleep:{stay}"])
        self.expect_boot(b, "v2", "init-b", guard="trial")
        self.expect_guard(b, trial(1), *self.armed())
        self.expect_guard_status(b, booted="trial", booted_slot="b", link_slot="b",
                                 trial_pending="yes", attempts_left=str(ATTEMPTS - 1),
                                 confirmed_a="yes", sha256_a="v1", confirmed_b="no")
        self.expect_step(b, "confirm", 0, f"slotflip-guard: confirmed slot b (sha256:{self.ctx.image.digest['v2']})",
                         "slotflip-guard: watchdog stopped")
        self.expect_step(b, f"sleep:{stay}", 0)
        self.expect_slots(b, "b", "v1", "v2")
        before = b.guard_state
        b = self.boot(CHECKS)
        self.expect_boot(b, "v2", "init-b", guard="confirmed")
        self.expect_guard(b, confirmed("b"))
        self.expect_step(b, "confirm", 0, "slotflip-guard: slot b is confirmed already")
        self.expect_guard_status(b, booted="confirmed", link_slot="b", trial_pending="no",
                                 attempts_left="", confirmed_a="yes", sha256_a="v1",
                                 confirmed_b="yes", sha256_b="v2", fallback_from="")
        self.check(before is not None and b.guard_state == before,
                   f"the confirmed boot changed the guard's state: {before} before, {b.guard_state} after")
        self.expect_slots(b, "b", "v1", "v2")


class FailedTrials(GuardScenario):
    """Boot 1 installs a build that passes slotflip's trial (-version) but
    fails as the init; each of the next boots is one of its trial boots and
    ends as end, until the guard returns to v1 by itself."""
    build = None
    end = None
    deadline_restarts = False   # the guard's deadline is what restarts it

    def run(self):
        self.update_to(self.build)
        for n in range(1, ATTEMPTS + 1):
            b = self.boot(CHECKS if n == 1 else None)
            self.expect_boot(b, self.build, "init-b", self.end, guard="trial")
            self.expect_guard(b, trial(n), *self.armed(), *([DEADLINE_PASSED] if self.deadline_restarts else []))
            self.check_trial_end(b)
        self.expect_back_on_v1(self.boot(), self.build)
        self.expect_guard(self.boots[-1], fallback_line(self.build, self.ctx.image.digest))

    def check_trial_end(self, b):
        pass


class ExitsAsInit(FailedTrials):
    """The panic of an init that exits restarts the machine only because
    the guard set /proc/sys/kernel/panic: the command line has no panic=."""
    number = 10
    title = "guard: a build that exits as PID 1"
    build = "v4"
    end = PANIC

    def check_trial_end(self, b):
        self.check(any("Kernel panic - not syncing: Attempted to kill init" in line for line in b.lines),
                   "no kernel panic as the init exited")


class Hangs(FailedTrials):
    """The watchdog's driver is loaded by the initramfs, before the guard
    runs; its timeout is shorter than the deadline, so the watchdog is
    what resets the machine."""
    number = 11
    title = "guard: a build that hangs (watchdog)"
    build = "v5"
    end = WATCHDOG
    watchdog = True
    watchdog_initrd = True


class NeverConfirms(FailedTrials):
    """No watchdog: the guard's deadline asks for a clean reboot
    (reboot_command, busybox's reboot, which signals process 1), and the
    build reboots as an init does; the guard never has to force it."""
    number = 12
    title = "guard: a build that never confirms"
    build = "v6"
    end = RESET
    deadline_restarts = True

    def check_trial_end(self, b):
        log = b.guard_log()
        if len(log) >= 5:
            waited = log[4][1] - log[0][1]
            self.check(waited >= DEADLINE - 1, f"the deadline passed {waited:.0f} s after the trial began")
        self.check("@@ TERM" in b.lines, "the build was not asked to reboot (SIGTERM)")


class RollbackToConfirmed(GuardScenario):
    """A rollback to the build confirmed before the update (the adopted v1):
    the next boot is a confirmed boot, with no trial and no write."""
    number = 13
    title = "guard: rollback to a confirmed build"

    def run(self):
        self.update_to("v2")
        b = self.boot(["confirm", "rollback"])
        self.expect_boot(b, "v2", "init-b", guard="trial")
        self.expect_guard(b, trial(1), *self.armed())
        self.expect_step(b, "confirm", 0, f"slotflip-guard: confirmed slot b (sha256:{self.ctx.image.digest['v2']})")
        self.expect_step(b, "rollback", 0, "✓ Rollback complete — active slot: a")
        before = b.guard_state
        b = self.boot(CHECKS)
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.expect_guard(b, confirmed("a"))
        self.expect_step(b, "confirm", 0, "slotflip-guard: slot a is confirmed already")
        self.expect_guard_status(b, booted="confirmed", link_slot="a", trial_pending="no",
                                 confirmed_a="yes", sha256_a="v1", confirmed_b="yes", sha256_b="v2")
        self.check(before is not None and b.guard_state == before,
                   f"the rollback's boot changed the guard's state: {before} before, {b.guard_state} after")
        self.expect_slots(b, "a", "v1", "v2")
