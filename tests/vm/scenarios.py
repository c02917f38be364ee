# SPDX-License-Identifier: GPL-2.0-or-later
"""The boot test's scenarios: the deployment guide carried out on a real
kernel, each scenario on its own disk. Every one but the first starts from
the disk as the first boot's setup left it: slots a and b hold v1, the live
link names init-a, and the boot guard has adopted v1 as confirmed. These
boot through the live link; guard_scenarios.py holds those that boot
through the guard.

A scenario is a Scenario subclass (harness/scenario.py) with a number, a
title and a run() that boots with steps (see guest_step) and checks each
boot; it takes part once it is listed in SCENARIOS."""

import random
import re

from candidate_scenarios import CandidateGuards, CandidateGuardsArm
from check_scenarios import HealthChecks
from guard_scenarios import ExitsAsInit, GuardCuts, Hangs, NeverConfirms, RollbackToConfirmed, TrialConfirmed
from harness.boot import COPIED, CUT, HEADING, PANIC, POWEROFF, RESET, SUCCEEDED, WATCHDOG, Cut
from harness.scenario import BOOT_DIR, FRESH, GUARD, LIVE, SETUP, Scenario
from spent_scenarios import Rescue, TakingTurns
from systemd_scenarios import SystemdDevice


def builds(name):
    return f"/vmtest/builds/{name}"


class FirstBoot(Scenario):
    """Setup, then the package's configure step, which adopts the build set
    up as the one the device runs (the image holds the package unpacked)."""
    number = 1
    title = "first boot and setup"
    base = FRESH
    provides = SETUP

    def run(self):
        b = self.boot(["status", "setup", "postinst"])
        self.expect_boot(b, "v1", "")
        self.expect_step(b, "setup", 0, "=== A/B Slot Setup ===", f"Source: {LIVE}",
                         "Creating slot A... ✓", "Creating slot B... ✓",
                         "✓ Setup complete — active slot: a")
        self.expect_step(b, "postinst", 0, "slotflip-guard: adopted the build in slot a "
                                           f"(sha256:{self.ctx.image.digest['v1']}) as confirmed")
        if not self.problems:
            self.publish(SETUP)
        b = self.boot(["status"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_slots(b, "a", "v1", "v1")


class GoodUpdate(Scenario):
    number = 2
    title = "good update"

    def run(self):
        b = self.boot(["status", f"update:{builds('v2')}"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_step(b, f"update:{builds('v2')}", 0, "1. Writing to slot b... ✓",
                         "3. Activating slot b... ✓", "✓ Init updated — active slot: b")
        b = self.boot(["status"])
        self.expect_boot(b, "v2", "init-b")
        self.expect_slots(b, "b", "v1", "v2")


class Rollback(Scenario):
    number = 3
    title = "rollback"

    def run(self):
        b = self.boot([f"update:{builds('v2')}"])
        self.expect_step(b, f"update:{builds('v2')}", 0, "✓ Init updated — active slot: b")
        b = self.boot(["status", "rollback"])
        self.expect_boot(b, "v2", "init-b")
        self.expect_step(b, "rollback", 0, "✓ Rollback complete — active slot: a")
        b = self.boot(["status"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_slots(b, "a", "v1", "v2")


class RejectedUpdate(Scenario):
    number = 4
    title = "rejected update"

    def run(self):
        b = self.boot(["status", f"update:{builds('v3')}"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_step(b, f"update:{builds('v3')}", 1, "1. Writing to slot b... ✓",
                         "   Reverting slot b... ✓", "ERROR: verification failed: exit status 1")
        b = self.boot(["status"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_slots(b, "a", "v1", "v1")


class Recovery(Scenario):
    """An init that passes its trial but exits as process 1, and the way
    back by hand: boot the other slot directly and roll back from there."""
    number = 5
    title = "recovery from a bad init"

    def run(self):
        b = self.boot(["status", f"update:{builds('v4')}"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_step(b, f"update:{builds('v4')}", 0, "✓ Init updated — active slot: b")
        b = self.boot(["status"])
        self.check(b.build == "v4" and b.field("link") == "init-b", "expected v4 through init-b to start")
        self.check(b.end == PANIC and any("Kernel panic - not syncing: Attempted to kill init" in line
                                          for line in b.lines),
                   f"expected the kernel to panic as its init exits, the boot ended by '{b.end}'")
        # The one boot whose command line changes: what the recovery is about.
        b = self.boot(["status", "rollback"], by_hand_init=f"{BOOT_DIR}/init-a")
        self.expect_boot(b, "v1", "init-b")
        self.expect_slots(b, "b", "v1", "v4")
        self.expect_step(b, "rollback", 0, "✓ Rollback complete — active slot: a")
        b = self.boot(["status"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_slots(b, "a", "v1", "v4")


WINDOWS = ("before the copy ended", "between the copy and the switch", "after the success line",
           "after the switch, before the success line")
ANCHORS = ("the update heading", "the end of the copy", "the success line")
AFTER_SUCCESS = 4.0   # seconds after the success line in which cuts fall
OTHER_SLOT = {"a": "b", "b": "a"}


class PowerCuts(Scenario):
    """After an uncut update to the large build big1, which times the copy
    and the switch, each boot checks what the cut before it left, runs the
    cut update again, then starts the next update to the other large build
    and has its power cut at a seeded moment in one of three windows in
    turn. The last boot only checks and reruns."""
    number = 6
    title = "power cuts during an update"

    first_steps = ()   # what each boot does before the rest

    def __init__(self, ctx):
        super().__init__(ctx)
        self.cuts = []   # one dict per cut made

    def expect_started(self, b):
        """What b's start shows beyond what expect_boot checks."""

    def run(self):
        ctx, padding, digest = self.ctx, self.ctx.image.padding, self.ctx.image.digest
        step = f"update:{builds('big1')}"
        b = self.boot([*self.first_steps, "status", step])
        self.expect_boot(b, "v1", "init-a")
        self.expect_started(b)
        self.expect_step(b, step, 0, "✓ Init updated — active slot: b")
        head = b.line_time(f"@@ STEP-BEGIN {step}", r"^=== Init Update: ")
        copied = b.line_time(f"@@ STEP-BEGIN {step}", r"Writing to slot .*\.\.\. ✓")
        done = b.line_time(f"@@ STEP-BEGIN {step}", r"^✓ Init updated")
        if None in (head, copied, done):
            self.problem("the update to big1 did not show its copy and its success")
            return
        copy_len, switch_len = copied - head, done - copied
        self.say(f"update of {padding['big1']} MiB uncut: copy {copy_len:.2f} s, "
                 f"trial and switch {switch_len:.2f} s", f"power cuts: {ctx.cuts}, seed {ctx.seed}")
        rng = random.Random(ctx.seed)
        current, other, active, success_before = "big1", "big2", "b", False
        for k in range(1, ctx.cuts + 2):
            steps = [*self.first_steps, "status"] + ([f"update:{builds(current)}"] if k > 1 else [])
            cut = None
            if k <= ctx.cuts:
                window = (k - 1) % 3
                u = rng.randrange(1000) / 1000
                delay = (u * copy_len * padding[other] * 0.9 / padding["big1"], u * switch_len,
                         u * AFTER_SUCCESS)[window]
                cut = Cut(window, delay)
                steps.append(f"cut:{builds(other)}")
            b = self.boot(steps, cut=cut)
            end = CUT if cut else POWEROFF
            self.expect_started(b)
            if k == 1:
                self.expect_boot(b, "big1", "init-b", end)
                self.expect_slots(b, "b", "v1", "big1")
            else:
                # After the cut the old build or the new one boots, complete,
                # and the new one if the success line reached the console.
                last = self.cuts[-1]
                last["then"] = b.describe().removesuffix(", power cut")
                if b.build == other:
                    last["result"] = "old"
                    self.check(not success_before, f"the success line reached the console before cut "
                                                   f"{k - 1}, yet the old build {other} booted")
                    slot = active
                elif b.build == current:
                    last["result"] = "new"
                    slot = OTHER_SLOT[active]
                else:
                    self.problem(f"after cut {k - 1} booted '{b.build}', neither {other} nor {current}")
                    return
                self.expect_boot(b, b.build, f"init-{slot}", end)
                self.check(b.step_rc("status") == 0, f"slotflip -status exit status '{b.step_rc('status')}'")
                self.check(b.status_active() == slot, f"status: active slot '{b.status_active()}', expected {slot}")
                self.check(b.status_digest(slot) == digest[b.build], f"slot {slot} does not hold {b.build} complete")
                rerun = f"update:{builds(current)}"
                self.check(b.step_rc(rerun) == 0 and any(
                    re.fullmatch(r"✓ Init updated — active slot: [ab]|✓ Binary identical to active slot — nothing to do", line)
                    for line in b.step_out(rerun)),
                    f"rerunning the update to {current} after the cut did not succeed")
                active = slot if b.build == current else OTHER_SLOT[slot]
            if not cut:
                break
            self._where(k, b, cut, other)
            success_before = self.cuts[-1]["phase"] == 2
            current, other = other, current
        old = sum(1 for c in self.cuts if c.get("result") == "old")
        new = sum(1 for c in self.cuts if c.get("result") == "new")
        self.summary = (f"{self.boots[0].describe()}; {self.boots[1].describe().removesuffix(', power cut')}; "
                        f"after the {len(self.cuts)} cuts the old build {old} times, the new build {new} times")

    def _where(self, k, b, cut, target):
        """Where in the update cut k fell, by what reached the console."""
        step = f"cut:{builds(target)}"
        out = b.step_out(step)
        if SUCCEEDED in b.marks:
            phase = 2
        elif any(re.fullmatch(r"3\. Activating slot .*\.\.\. ✓", line) for line in out):
            phase = 3
        elif COPIED in b.marks:
            phase = 1
        else:
            phase = 0
        said = [line for line in out if line.strip() and not line.startswith("@@")]
        self.check(b.step_rc(step) in (None, 0), f"the update to {target} failed before the cut: "
                                                 f"exit status {b.step_rc(step)}")
        self.check(b.end == CUT, f"the machine was to be cut, it ended by '{b.end}'")
        at = b.cut_at or 0.0
        when = f"{cut.delay:.2f} s after {ANCHORS[cut.anchor]}"
        if cut.anchor != HEADING:
            when += f" ({at:.2f} s after the update heading)"
        self.say(f"cut {k}: {when}, {WINDOWS[phase]}; last line: {said[-1] if said else ''}")
        self.cuts.append({"window": cut.anchor, "at": at, "phase": phase, "then": None, "result": None})

    def report(self):
        lines = [f"Power cuts (seed {self.ctx.seed}), by where in the update each fell:",
                 f"  {'cut':<4} {'aimed at':<32} {'cut at':<9} {'fell (by what reached the console)':<42} then booted"]
        for k in range(1, self.ctx.cuts + 1):
            if k > len(self.cuts):
                lines.append(f"  {k:<4} not reached")
                continue
            c = self.cuts[k - 1]
            then = (c["then"] or "not booted") + (f" (the {c['result']} build)" if c["result"] else "")
            lines.append(f"  {k:<4} {WINDOWS[c['window']]:<32} {'+%.2fs' % c['at']:<9} "
                         f"{WINDOWS[c['phase']]:<42} {then}")
        return lines


class GuardedPowerCuts(PowerCuts):
    """The same cuts on a device that boots through the boot guard, as the
    deployment guide sets it up, whose start-up confirms first: after each
    cut the build confirmed in its slot starts as a confirmed boot and
    any other as its first trial, which confirms, so no cut can lead to a
    fallback."""
    number = 15
    title = "power cuts during an update, guarded"
    init = GUARD
    kernel_args = ("panic=-1", "loglevel=6")
    first_steps = ("confirm",)

    def __init__(self, ctx):
        super().__init__(ctx)
        # The build confirmed in each slot, as the set-up disk has it.
        self.confirmed = {"a": "v1"}

    def expect_started(self, b):
        # A build runs confirmed where the guard keeps it confirmed, also
        # when an update wrote it there again: the guard knows the copy by
        # its digest. Any other build is on trial.
        slot = b.field("link").removeprefix("init-")
        kind = "confirmed" if self.confirmed.get(slot) == b.build else "trial"
        self.check(b.guard == kind, f"the guard started {b.build or 'nothing'} as '{b.guard}', expected {kind}")
        if self.check(b.step_rc("confirm") == 0, f"confirm: exit status '{b.step_rc('confirm')}', expected 0"):
            self.confirmed[slot] = b.build


class Launcher(Scenario):
    """A stock init that cannot pass the trial, busybox's: updating to it
    directly is rejected; the launcher example, as shipped (it starts
    /sbin/init), passes, and the next boot goes through it to busybox init
    as process 1."""
    number = 7
    title = "foreign init through the launcher"

    def run(self):
        if not self.ctx.image.launcher:
            self.skip("there is no examples/init-launcher in this tree")
        b = self.boot(["status", "update:/sbin/init", f"update:{builds('launcher')}"])
        self.expect_boot(b, "v1", "init-a")
        self.expect_step(b, "update:/sbin/init", 1, "   Reverting slot b... ✓")
        self.check(any(line.startswith("ERROR: verification failed: ") for line in b.step_out("update:/sbin/init")),
                   "update:/sbin/init: no 'ERROR: verification failed' line")
        self.expect_step(b, f"update:{builds('launcher')}", 0, "✓ Init updated — active slot: b")
        b = self.boot(["status"])
        self.expect_boot(b, "busybox-init", "init-b")
        self.expect_slots(b, "b", "v1", "launcher")


class Ends(Scenario):
    """The ways a boot can end besides a power-off, a panic and a cut, each
    caused by the guest and told apart as the coming scenarios need: a
    reset the guest asks for, and the watchdog's reset. The first boot also
    shows kernel log lines."""
    number = 8
    title = "how a boot ends"
    watchdog = True

    CASES = (  # steps, the end the harness must see
        (["dmesg:Linux version ", "reboot"], RESET),
        (["watchdog"], WATCHDOG),
    )

    def run(self):
        for steps, end in self.CASES:
            b = self.boot(steps)
            self.expect_boot(b, "v1", "init-a", end)
        self.check(any("Linux version " in line for line in self.boots[0].klog()),
                   "dmesg: no kernel log line 'Linux version ...'")


# In the order they start: the long ones first, once the set-up disk is
# there; those that boot the initramfs the test makes in the background
# after some others.
SCENARIOS = (FirstBoot, GuardCuts, CandidateGuards, PowerCuts, NeverConfirms, TakingTurns, HealthChecks,
             Rescue, ExitsAsInit, Ends, Recovery, Hangs, TrialConfirmed, RollbackToConfirmed, Rollback,
             GoodUpdate, RejectedUpdate, Launcher)

# The scenarios each machine runs, in the order they start. amd64 runs
# those above. arm64, the shipped build's architecture, runs those that
# carry what a device maker asks of it first, every boot after the setup
# through the guard: setup and the package's adoption, an update confirmed
# on its trial, a build that panics as process 1 and one that hangs (the
# i6300esb watchdog) with the guard's fallback from each, power cuts in the
# guard's own writes, and power cuts in the middle of an update on a
# device that boots through the guard (amd64 cuts its updates with the
# live link as init). What it leaves to amd64 depends on no architecture:
# the deadline's timer, a rollback, the launcher, the ends of a boot.
#
# The systemd machine, a Debian 12 device made as the guide tells an image
# builder, runs its own (systemd_scenarios.py).
ON_MACHINE = {
    "amd64": SCENARIOS,
    "arm64": (FirstBoot, GuardCuts, GuardedPowerCuts, CandidateGuardsArm, ExitsAsInit, Hangs,
              TrialConfirmed),
    "systemd": (SystemdDevice,),
}
