# SPDX-License-Identifier: GPL-2.0-or-later
"""The health checks on the busybox machine: slotflip-guard check run by
the device's start-up, with one attempt per build and checks of a few
seconds. A build whose required check fails, and one whose required check
hangs, each end their trial at once and fall back, and status and the
fallback line name the check; red.d tells of each fallback; a power cut
while the checks run leaves an attempt that the next boot counts; a
failing wanted check still lets a build confirm, and green.d follows the
confirmation."""

import re

from guard_scenarios import NO_WATCHDOG, PANIC_ARMED, DEADLINE_ARMED, GuardScenario, builds, confirmed
from harness.boot import CUT, POWEROFF, RESET, LineCut

TIMEOUT = 3      # check_timeout
GRACE = 2        # reboot_grace of the machine's settings
CUT_AFTER = 1.0  # seconds into the slow check


def trial():
    return re.escape("slot b: trial boot 1 of 1 of a build not yet confirmed")


def ended(cause):
    """The lines of a trial that a required check ends, from the failure on."""
    return [re.escape(cause), re.escape(f"slot b: {cause}; ending the trial, restarting the machine"),
            re.escape(f"the machine did not restart within {GRACE} s; restarting it by force")]


WANTED = [re.escape("check 60-sensor: not working"),
          re.escape("wanted check 60-sensor failed: exit status 1; reported, the confirmation goes ahead")]
RED = re.escape("hook red.d/tell done")
GREEN = re.escape("hook green.d/migrate done")


class HealthChecks(GuardScenario):
    """Boot 1 sets attempts = 1 and check_timeout = 3, puts a failing
    required check, a failing wanted check and a hook in green.d and red.d
    in place, and installs v2, a good build; its trial boot's check fails,
    ends the trial at once, and the next boot falls back. The fallback's
    boot swaps the failing check for one that hangs and installs v2 again:
    the hang is killed at its timeout and falls back the same way. Then a
    check that takes 2 s, and a power cut 1 s into it: the attempt was
    counted before the build started, so the next boot falls back without
    a second trial. Last, with only the wanted check left, v2 confirms and
    green.d runs."""
    number = 17
    title = "guard: health checks, their failures, hooks and a power cut"

    def run(self):
        digest = self.ctx.image.digest
        setup = ["setting:attempts=1", f"setting:check_timeout={TIMEOUT}",
                 "put-check:required.d/50-app:fail", "put-check:wanted.d/60-sensor:fail",
                 "put-check:green.d/migrate:note", "put-check:red.d/tell:note"]
        b = self.boot(["guard-status", *setup, f"update:{builds('v2')}"])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.expect_guard(b, confirmed("a"))
        for step in setup:
            self.expect_step(b, step, 0)
        self.expect_step(b, f"update:{builds('v2')}", 0, "✓ Init updated — active slot: b")

        failed = "required check 50-app failed: exit status 1"
        self.failed_trial([re.escape("check 50-app: not working"), *ended(failed)])
        hang = "required check 40-net failed: timed out after 3 s"
        self.fallback(failed, "not working", "required.d/50-app", "required.d/40-net:hang", hooks=1)

        self.failed_trial([re.escape("check 40-net: waiting"), *ended(hang)])
        self.fallback(hang, "waiting", "required.d/40-net", "required.d/30-slow:slow", hooks=2)

        # The cut, a second into the slow check; its attempt is counted.
        b = self.boot(["check"], cut=LineCut(((r"\] slotflip-guard: check 30-slow: working$", CUT_AFTER),)))
        self.check(b.end == CUT, f"the boot ended by '{b.end}', expected a power cut in the checks")
        self.expect_guard(b, trial(), PANIC_ARMED, NO_WATCHDOG, DEADLINE_ARMED,
                          re.escape("check 30-slow: working"))
        b = self.fallback(None, None, "required.d/30-slow", None, hooks=3)
        self.expect_guard_status(b, check_record_problem="", trial_end_b="")

        b = self.boot(["check", "hooks", "guard-status"])
        self.expect_boot(b, "v2", "init-b", POWEROFF, guard="trial")
        self.expect_guard(b, trial(), PANIC_ARMED, NO_WATCHDOG, DEADLINE_ARMED, *WANTED, GREEN)
        self.expect_step(b, "check", 0, f"slotflip-guard: confirmed slot b (sha256:{digest['v2']})")
        self.expect_step(b, "hooks", 0, "migrate trial b  ")
        self.expect_guard_status(b, booted="trial", link_slot="b", trial_pending="no", confirmed_b="yes",
                                 sha256_b="v2", checks_run="yes", checks_failed_required="",
                                 checks_failed_wanted="60-sensor")

    def failed_trial(self, lines):
        """The next boot is v2's one trial boot, which its checks end."""
        b = self.boot(["check"])
        self.expect_boot(b, "v2", "init-b", RESET, guard="trial")
        self.expect_guard(b, trial(), PANIC_ARMED, NO_WATCHDOG, DEADLINE_ARMED, *lines)
        self.check(b.step_rc("check") is None, "check ended, where it should have restarted the machine")
        return b

    def fallback(self, cause, line, drop, put, hooks):
        """The next boot falls back to v1, saying why: CAUSE, the failed
        check whose first line was LINE, or without a cause the attempt the
        power cut left. Its steps take the check DROP away, run the checks,
        in which red.d tells of the fallback (the HOOKS-th time), put the
        check PUT in place, and install v2 again."""
        digest = self.ctx.image.digest
        why = (f"{cause}; 1 of 1 trial boot failed a required check" if cause
               else "1 trial boot ended without confirmation")
        line_why = why if cause else "1 trial boot of slot b ended without confirmation"
        then = [f"drop-check:{drop}"] + ([f"put-check:{put}"] if put else [])
        steps = ["guard-status", then[0], "check", "hooks", *then[1:], f"update:{builds('v2')}"]
        b = self.boot(steps)
        self.expect_boot(b, "v1", "init-a", guard="fallback")
        self.expect_guard(b, re.escape(f"falling back from slot b (sha256:{digest['v2']}) to slot a "
                                       f"(sha256:{digest['v1']}): {line_why}"), RED, *WANTED)
        self.expect_guard_status(b, booted="fallback", link_slot="a", trial_pending="no", confirmed_a="yes",
                                 fallback_from="b", fallback_to="a", fallback_reason=why,
                                 fallback_check=cause.split()[2] if cause else "")
        if cause:
            self.expect_guard_status(b, trial_end_b=cause, trial_end_line_b=line, trial_end_attempt_b="1",
                                     trial_failed_checks_b="1")
            self.check(any(l.endswith(f"{why}") and l.startswith("Last fallback:  ")
                           for l in b.step_out("guard-status")),
                       f"guard status: no 'Last fallback:' line ending in '{why}'")
        self.expect_step(b, "check", 0, "slotflip-guard: slot a is confirmed already")
        told = [l for l in b.step_out("hooks") if l.startswith("tell fallback a fallback ")]
        self.check(len(told) == hooks and told[-1] == f"tell fallback a fallback {why}",
                   f"red.d: {told}, expected {hooks} lines, the last 'tell fallback a fallback {why}'")
        for step in then:
            self.expect_step(b, step, 0)
        self.expect_step(b, f"update:{builds('v2')}", 0, "✓ Init updated — active slot: b")
        return b
