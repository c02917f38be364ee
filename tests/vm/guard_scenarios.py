# SPDX-License-Identifier: GPL-2.0-or-later
"""The boot guard's scenarios: the device of the deployment guide booting
through slotflip-guard (init=/usr/sbin/slotflip-guard) on a kernel command
line that never changes and carries no panic=, so that the kernel's default
leaves a panic standing unless the guard sets it. Each starts from the disk
as the first boot's setup and adoption left it: slots a and b hold v1, the
live link names init-a, and v1 is confirmed in slot a. After the update
that starts a scenario, its boots run unattended: the control disk says
what a good build does once it is up, and the bad builds never read it."""

import random
import re

from harness.boot import CUT, PANIC, RESET, WATCHDOG, LineCut
from harness.disk import GUARD_CONFIG
from harness.scenario import GUARD, LOADS_WATCHDOG, MINIMAL, Scenario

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
# Why the trials ended, once the deadline's watcher has recorded it.
UNCONFIRMED = f"not confirmed within {DEADLINE} s of its start; {REASON}"


def fallback_line(bad, digest, reason=None):
    return re.escape(f"falling back from slot b (sha256:{digest[bad]}) to slot a "
                     f"(sha256:{digest['v1']}): " +
                     (reason or f"{ATTEMPTS} trial boots of slot b ended without confirmation"))


class GuardScenario(Scenario):
    init = GUARD
    # Why its fallback says the bad build's trials ended, when not only
    # their count.
    reason = None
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

    def boot_confirmed(self, slot, build, then=()):
        """The next boot, which must start build from slot as a confirmed
        boot: the guard only starts it and leaves its state file as the
        boot before left it. Its steps are the checks, then then."""
        before = self.boots[-1].guard_state
        b = self.boot(CHECKS + list(then))
        self.expect_boot(b, build, f"init-{slot}", guard="confirmed")
        self.expect_guard(b, confirmed(slot))
        self.expect_step(b, "confirm", 0, f"slotflip-guard: slot {slot} is confirmed already")
        self.check(before is not None and b.guard_state == before,
                   f"the confirmed boot changed the guard's state: {before} before, {b.guard_state} after")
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
                                 fallback_to_sha256="v1", fallback_reason=self.reason or REASON)
        said = b.step_out("guard-status")
        if kind == "fallback":
            self.check("Booted:         slot a, after an automatic fallback" in said,
                       "guard status: no line 'Booted: slot a, after an automatic fallback'")
        self.check(any(line.startswith("Last fallback:  ") and line.endswith(
            f", from slot b (sha256:{digest[bad]}...) to slot a (sha256:{digest['v1']}...): "
            f"{self.reason or REASON}")
            for line in said), "guard status: no 'Last fallback:' line naming both builds")
        # dmesg shows what the console showed: the fallback in the boot that
        # made it, and in the boot after a cut that interrupted it, the guard
        # finishing it.
        for pattern in (fallback_line(bad, digest, self.reason), INTERRUPTED):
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
    initramfs = LOADS_WATCHDOG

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
        b = self.boot_confirmed("b", "v2")
        self.expect_guard_status(b, booted="confirmed", link_slot="b", trial_pending="no",
                                 attempts_left="", confirmed_a="yes", sha256_a="v1",
                                 confirmed_b="yes", sha256_b="v2", fallback_from="")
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
        self.expect_guard(self.boots[-1], fallback_line(self.build, self.ctx.image.digest, self.reason))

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
    initramfs = LOADS_WATCHDOG


class NeverConfirms(FailedTrials):
    """No watchdog: the guard's deadline asks for a clean reboot
    (reboot_command, busybox's reboot, which signals process 1), and the
    build reboots as an init does; the guard never has to force it."""
    number = 12
    title = "guard: a build that never confirms"
    build = "v6"
    end = RESET
    deadline_restarts = True
    # The watcher records why before it restarts, making the read-only root
    # writable for that as the guard does.
    reason = UNCONFIRMED

    def check_trial_end(self, b):
        log = b.guard_log()
        if len(log) >= 5:
            waited = log[4][1] - log[0][1]
            self.check(waited >= DEADLINE - 1, f"the deadline passed {waited:.0f} s after the trial began")
        self.check("@@ TERM" in b.lines, "the build was not asked to reboot (SIGTERM)")


class RollbackToConfirmed(GuardScenario):
    """A rollback to the build confirmed before the update (the adopted v1):
    the next boot is a confirmed boot, with no trial and no write. Then slot
    a, which the link names, loses its execute permission: the next boot
    moves the link to slot b's confirmed build, as a rollback would, and
    boots it confirmed."""
    number = 13
    title = "guard: rollback to a confirmed build; a link to a slot with nothing runnable"

    def run(self):
        self.update_to("v2")
        b = self.boot(["confirm", "rollback"])
        self.expect_boot(b, "v2", "init-b", guard="trial")
        self.expect_guard(b, trial(1), *self.armed())
        self.expect_step(b, "confirm", 0, f"slotflip-guard: confirmed slot b (sha256:{self.ctx.image.digest['v2']})")
        self.expect_step(b, "rollback", 0, "✓ Rollback complete — active slot: a")
        b = self.boot_confirmed("a", "v1", then=["unrunnable:a"])
        self.expect_guard_status(b, booted="confirmed", link_slot="a", trial_pending="no",
                                 confirmed_a="yes", sha256_a="v1", confirmed_b="yes", sha256_b="v2")
        self.expect_slots(b, "a", "v1", "v2")
        self.expect_step(b, "unrunnable:a", 0)
        digest = self.ctx.image.digest
        b = self.boot(CHECKS)
        self.expect_boot(b, "v2", "init-b", guard="confirmed")
        self.expect_guard(b, re.escape(
            f"switching from slot a (sha256:{digest['v1']}) to slot b (sha256:{digest['v2']}), "
            "confirmed: slot a holds no runnable build (/usr/orvanta/boot/init-a is not an executable file)"))
        self.expect_step(b, "confirm", 0, "slotflip-guard: slot b is confirmed already")
        self.expect_guard_status(b, booted="confirmed", booted_slot="b", link_slot="b", trial_pending="no",
                                 confirmed_b="yes", sha256_b="v2", fallback_from="a",
                                 fallback_from_sha256="v1", fallback_to="b", fallback_to_sha256="v2",
                                 fallback_reason="slot a held no runnable build")


# The guard's decision lines on the console, logged before its writes: the
# anchors of the cuts.
TRIAL, FALLBACK, CONFIRMED = "trial", "fallback", "confirmed"
DECISIONS = ((TRIAL, r"\] slotflip-guard: slot b: trial boot \d+ of "),
             (FALLBACK, r"\] slotflip-guard: falling back from slot b "))


def decision(b):
    """What the guard decided at b, by its first line: (TRIAL, n),
    (FALLBACK, None), (CONFIRMED, None), or that line and None."""
    lines = b.guard_lines()
    first = lines[0] if lines else "no line"
    m = re.fullmatch(r"slot b: trial boot (\d+) of \d+ of a build not yet confirmed", first)
    if m:
        return TRIAL, int(m.group(1))
    if first.startswith("falling back from slot b "):
        return FALLBACK, None
    if first == "booting slot a, confirmed":
        return CONFIRMED, None
    return first, None


class GuardCuts(GuardScenario):
    """Power cuts while the guard writes: a trial boot's attempt, and the
    fallback's switch. The disk takes 10 write requests a second, so that
    the guard's few synced writes take a second or two, as on slow flash.
    An update to v4 (it exits as process 1) starts a round of unattended
    boots that ends when v1 boots again. The first trial boot, uncut,
    times the attempt's writes, from the decision line to the guard's next
    line; later trial boots are cut at seeded moments inside that window.
    The first fallback, uncut, times the switch, up to the init's first
    line; later fallbacks are cut the same way. The boot of v1 that ends a
    round updates to v4 again while cuts are left, and checks the device
    once none are. Each round must end on v1, complete and confirmed,
    having started v4 no more often than the attempts allow plus one for
    each cut.

    It boots the smallest initramfs, which only mounts the root and runs
    init=, as on a device without Debian's (the arm64 machine boots one in
    every scenario): the guard's panics, fallback and recovery from cuts
    need nothing that Debian's initramfs does."""
    number = 14
    title = "guard: power cuts in its writes"
    write_iops = 10
    initramfs = MINIMAL

    def __init__(self, ctx):
        super().__init__(ctx)
        self.cuts = []       # one dict per cut made
        self.windows = {}    # TRIAL, FALLBACK: seconds its writes took uncut

    def run(self):
        rng = random.Random(f"{self.ctx.seed}-guard")
        # A cut that reaches the disk in the fallback ends a round, which the
        # next costs four boots or more; one in a trial boot costs none.
        left = {TRIAL: self.ctx.guard_cuts - self.ctx.guard_cuts // 3, FALLBACK: self.ctx.guard_cuts // 3}
        again = ["guard-status", f"update:{builds('v4')}"]
        self.update_to("v4")
        for round_ in range(1, self.ctx.guard_cuts + 3):
            trials = cuts = 0
            for _ in range(ATTEMPTS + 1 + self.ctx.guard_cuts):
                targets = [(kind, pattern) for kind, pattern in DECISIONS
                           if kind in self.windows and left[kind]]
                u = rng.randrange(1000) / 1000
                aims = tuple((pattern, u * self.windows[kind]) for kind, pattern in targets)
                # What v1 does when it boots; the bad build never reads it.
                b = self.boot(again if any(left.values()) else CHECKS,
                              cut=LineCut(aims) if aims else None)
                self._settle_last_cut(b)
                kind, n = decision(b)
                trials += kind == TRIAL
                if b.end == CUT:
                    aimed = targets[b.anchor[0]][0]
                    left[aimed] -= 1
                    cuts += 1
                    self._cut(b, aimed, aims[b.anchor[0]][1])
                elif kind == TRIAL:
                    self._trial_boot(b, n)
                else:
                    break
            else:
                self.problem(f"round {round_}: the device did not get back to v1")
                return
            self.check(trials <= ATTEMPTS + cuts, f"round {round_}: {trials} trial boots of v4 "
                                                  f"with {ATTEMPTS} attempts and {cuts} cuts")
            self.say(f"round {round_}: {trials} trial boots of v4, {cuts} cuts")
            if not self._back(b, round_, kind):
                break
        else:
            self.problem(f"cuts were left after {round_} rounds: {left}")
        n_cut = {k: sum(1 for c in self.cuts if c["kind"] == k) for k in (TRIAL, FALLBACK)}
        v4 = sum(1 for x in self.boots if decision(x)[0] == TRIAL)
        self.summary = (f"{self.boots[0].describe()}; then unattended, in {round_} rounds: {v4} trial "
                        f"boots of v4, {len(self.cuts)} cuts ({n_cut[TRIAL]} in trial boots, "
                        f"{n_cut[FALLBACK]} in the fallback); ended on {self.boots[-1].describe()}")

    def _trial_boot(self, b, n):
        self.expect_boot(b, "v4", "init-b", PANIC, guard="trial")
        self.expect_guard(b, trial(n), *self.armed())
        log = b.guard_log()
        if TRIAL not in self.windows and len(log) >= 2:
            self.windows[TRIAL] = log[1][1] - log[0][1]
            self.say(f"trial boot uncut: the attempt's writes took {self.windows[TRIAL]:.2f} s")

    def _back(self, b, round_, kind):
        """The boot of v1 that ends a round: an uncut fallback, or the boot
        after a cut that fell once the link was switched. Whether it began
        another round."""
        self.check(kind == FALLBACK or (kind == CONFIRMED and self.cuts and self.cuts[-1]["after"] is b),
                   f"round {round_} ended on a boot the guard began with '{kind}'")
        if kind == FALLBACK:
            self.expect_guard(b, fallback_line("v4", self.ctx.image.digest))
            log = b.guard_log()
            started = [t for line, t in zip(b.lines, b.times) if line.startswith("@@ BOOT ")]
            if FALLBACK not in self.windows and log and started:
                self.windows[FALLBACK] = started[0] - log[0][1]
                self.say(f"fallback uncut: the switch took {self.windows[FALLBACK]:.2f} s")
        booted = FALLBACK if kind == FALLBACK else CONFIRMED
        if b.step_rc(f"update:{builds('v4')}") is None:
            self.expect_back_on_v1(b, "v4", booted)
            return False
        self.expect_boot(b, "v1", "init-a", guard=booted)
        self.expect_guard_status(b, booted=booted, link_slot="a", trial_pending="no",
                                 fallback_from="b", fallback_from_sha256="v4", fallback_reason=REASON)
        self.expect_step(b, f"update:{builds('v4')}", 0, "✓ Init updated — active slot: b")
        return True

    def _cut(self, b, kind, delay):
        decided, n = decision(b)
        self.check(decided == kind, f"the cut was aimed at the {kind}, the guard decided '{decided}'")
        # The guard's next line, or the init's first, reached the console:
        # the writes were done and synced.
        done = len(b.guard_lines()) > 1 if kind == TRIAL else bool(b.build)
        self.cuts.append({"boot": b.number, "kind": kind, "n": n, "delay": delay, "at": b.cut_at,
                          "done": done, "next": None, "fell": None, "after": None})
        what = f"trial boot {n}" if kind == TRIAL else "the fallback"
        self.say(f"cut {len(self.cuts)}: boot {b.number}, {b.cut_at:.2f} s after the decision of {what} "
                 f"(aimed at {delay:.2f} s of {self.windows[kind]:.2f} s); the console showed its writes "
                 f"{'done' if done else 'under way'}")

    def _settle_last_cut(self, b):
        """What b, the boot after a cut, shows of where the cut fell: whether
        the writes it interrupted had reached the disk. Writes the console
        showed done were synced, so they must be there."""
        if not self.cuts or self.cuts[-1]["after"] is not None:
            return
        cut = self.cuts[-1]
        cut["after"] = b
        cut["next"] = b.describe().removesuffix(", power cut")
        kind, n = decision(b)
        lines = b.guard_lines()
        if cut["kind"] == TRIAL and kind == TRIAL and n == cut["n"]:
            cut["fell"], reached = f"trial boot {n} again: the attempt had not reached the disk", False
        elif cut["kind"] == TRIAL and ((kind == TRIAL and n == cut["n"] + 1)
                                       or (kind == FALLBACK and cut["n"] == ATTEMPTS)):
            cut["fell"], reached = "the next attempt: the attempt had reached the disk", True
        elif cut["kind"] == FALLBACK and kind == FALLBACK:
            cut["fell"], reached = "the fallback again: the switch had not reached the disk", False
        elif cut["kind"] == FALLBACK and kind == CONFIRMED and len(lines) > 1:
            cut["fell"], reached = ("v1, confirmed, and the guard finished the record: the switch had "
                                    "reached the disk, the record that it was done not"), True
            self.expect_guard(b, confirmed("a"), INTERRUPTED)
        elif cut["kind"] == FALLBACK and kind == CONFIRMED:
            cut["fell"], reached = "v1, confirmed: the whole fallback had reached the disk", True
        else:
            self.problem(f"after a cut in {cut['kind']} boot the guard began with '{lines[:1]}'")
            return
        if cut["done"]:
            self.check(reached, f"the console showed the guard's writes done before cut {len(self.cuts)}, "
                                "yet the next boot did not find them on the disk")

    def report(self):
        windows = ", ".join(f"{k} {v:.2f} s" for k, v in self.windows.items()) or "none"
        lines = [f"Power cuts during the guard's writes (seed {self.ctx.seed}; {self.write_iops} disk "
                 f"writes a second; the writes took, uncut: {windows}):",
                 f"  {'cut':<4} {'boot':<5} {'during':<13} {'cut at':<9} {'console showed':<17} "
                 "then booted, and where the cut fell"]
        for k, c in enumerate(self.cuts, 1):
            during = f"trial boot {c['n']}" if c["kind"] == TRIAL else "the fallback"
            shown = "writes done" if c["done"] else "writes under way"
            lines.append(f"  {k:<4} {c['boot']:<5} {during:<13} {'+%.2fs' % c['at']:<9} {shown:<17} "
                         f"{c['next'] or 'not booted'}: {c['fell'] or '?'}")
        for k in range(len(self.cuts) + 1, self.ctx.guard_cuts + 1):
            lines.append(f"  {k:<4} not reached")
        return lines


