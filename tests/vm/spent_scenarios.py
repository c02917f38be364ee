# SPDX-License-Identifier: GPL-2.0-or-later
"""The guard when no build is left to boot: two updates with no confirmed
boot between them leave two builds that have never confirmed, each with
one attempt (attempts = 1), and the panic restart's back-off of 1 s
doubling to 8 s (panic_reboot = 1, panic_reboot_max = 8). With a rescue
program, the device ends in it after a bounded number of boots, and its
restarts slow down; an update installed from it boots on trial and
confirms, and the history after a later fallback lists every trial boot
with how it ended. Without one, the builds take turns and the guard's
writes stop after the bound."""

import re

from guard_scenarios import GuardScenario, builds
from harness.boot import CUT, PANIC, POWEROFF, LineCut
from harness.scenario import BOOT_DIR, LIVE, MINIMAL

FIRST_WAIT, LONGEST_WAIT = 1, 8   # panic_reboot (the machine's), panic_reboot_max
WRITING_BOOTS = 8                 # the bound on the boots that write, once no build is left
SETTINGS = ["setting:attempts=1", f"setting:panic_reboot_max={LONGEST_WAIT}"]
RESCUE = "/vmtest/rescue"
SPENT = "no build is confirmed, and each slot's build has used its attempts"
UNKNOWN_END = "without confirmation (a panic, a reset or a power cut)"


def wait(k):
    """The panic restart's wait at the k-th boot (from 0) since no build
    was left."""
    return min(FIRST_WAIT << k, LONGEST_WAIT)


def trial(slot):
    return re.escape(f"slot {slot}: trial boot 1 of 1 of a build not yet confirmed")


def script_values(line):
    """The NAME='VALUE' pairs of one line of history --script."""
    return {name: value.replace("'\\''", "'")
            for name, value in re.findall(r"([a-z_]+)='((?:[^']|'\\'')*)'", line)}


class SpentScenario(GuardScenario):
    """Boots the smallest initramfs: nothing here needs Debian's."""
    initramfs = MINIMAL

    def two_unconfirmed(self, first, second, settings):
        """Boot 1, v1 confirmed, installs first and then second with no
        confirmed boot between them: second in slot a, first in slot b,
        v1 gone; its settings take effect from the next boot."""
        b = self.boot(["guard-status", *SETTINGS, *settings, f"update:{builds(first)}",
                       f"update:{builds(second)}"])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.expect_step(b, f"update:{builds(first)}", 0, "✓ Init updated — active slot: b")
        self.expect_step(b, f"update:{builds(second)}", 0, "✓ Init updated — active slot: a")

    def switch_line(self, bad, other):
        digest = self.ctx.image.digest
        return re.escape(f"switching from slot a (sha256:{digest[bad]}) to slot b (sha256:{digest[other]}): "
                         "1 trial boot of slot a ended without confirmation, and slot b holds no confirmed "
                         "build to fall back to, but one with attempts left")

    def expect_panic_wait(self, b, seconds):
        """b's kernel panicked and restarted the machine after seconds."""
        said, waited = b.panic_wait()
        self.check(said == seconds, f"the kernel's panic restart waits {said} s, expected {seconds}")
        if said is not None and waited is not None:
            self.say(f"boot {b.number}: the kernel said it restarts in {said} s, and the machine "
                     f"restarted {waited:.1f} s after")
            self.check(waited >= seconds - 0.5, f"the machine restarted {waited:.1f} s after the panic, "
                                                f"expected {seconds} s")


class Rescue(SpentScenario):
    """Boot 1 sets a rescue, /vmtest/rescue (harness/disk.py), and
    installs v4 and then v7, two builds that exit as process 1. Each boots
    once on trial and panics. Every boot from then on starts the rescue
    as process 1, which says what the guard told it: the first two exit,
    and the panic restarts come 1 s and 2 s later, as the guard said; the
    third becomes the example rescue (examples/rescue), which mounts what
    it needs, tells why it runs and starts no SSH server without keys, and
    is cut once ready; the fourth, with the longest wait, installs v2. v2
    boots on trial and confirms, and installs v4 again: its trial panics,
    the guard falls back to v2, and the history lists every trial boot
    with how it ended, and the rescue's starts."""
    number = 18
    title = "guard: no build left, the rescue"

    def run(self):
        digest = self.ctx.image.digest
        self.two_unconfirmed("v4", "v7", [f"setting:rescue={RESCUE}"])
        b = self.boot()
        self.expect_boot(b, "v7", "init-a", PANIC, guard="trial")
        self.expect_guard(b, trial("a"), *self.armed())
        b = self.boot()
        self.expect_boot(b, "v4", "init-b", PANIC, guard="trial")
        self.expect_guard(b, self.switch_line("v7", "v4"), trial("b"), *self.armed())

        for k in (0, 1):
            b = self.boot(["exit"])
            self.expect_rescue(b, k, PANIC)
            self.check("@@ EXIT" in b.lines, "the rescue did not exit by its step")
            self.expect_panic_wait(b, wait(k))

        b = self.boot(["become:/vmtest/slotflip-rescue"],
                      cut=LineCut(((r"^slotflip-rescue: ready;", 0.5),)))
        self.expect_rescue(b, 2, CUT)
        self.expect_example(b)

        b = self.boot(["guard-status", "history", "status", f"update:{builds('v2')}"])
        self.expect_rescue(b, 3, POWEROFF)
        self.expect_guard_status(b, booted="rescue", link_slot="b", spent="yes", confirmed_a="no",
                                 confirmed_b="no")
        self.expect_step(b, f"update:{builds('v2')}", 0, "✓ Init updated — active slot: a")
        self.check(b.mark("PANIC") == str(LONGEST_WAIT), f"the rescue ran with a panic restart of "
                                                        f"'{b.mark('PANIC')}', expected {LONGEST_WAIT}")

        b = self.boot(["confirm", "guard-status", f"update:{builds('v4')}"])
        self.expect_boot(b, "v2", "init-a", guard="trial")
        self.expect_guard(b, trial("a"), *self.armed())
        self.expect_step(b, "confirm", 0, f"slotflip-guard: confirmed slot a (sha256:{digest['v2']})")
        self.expect_guard_status(b, booted="trial", confirmed_a="yes", sha256_a="v2", spent="no")
        self.expect_step(b, f"update:{builds('v4')}", 0, "✓ Init updated — active slot: b")
        b = self.boot()
        self.expect_boot(b, "v4", "init-b", PANIC, guard="trial")
        self.expect_guard(b, trial("b"), *self.armed())

        b = self.boot(["guard-status", "history"])
        self.expect_boot(b, "v2", "init-a", guard="fallback")
        self.expect_guard(b, re.escape(f"falling back from slot b (sha256:{digest['v4']}) to slot a "
                                       f"(sha256:{digest['v2']}): 1 trial boot of slot b ended without "
                                       "confirmation"))
        self.expect_history(b)

    def expect_rescue(self, b, k, end):
        """b, the k-th boot (from 0) since no build was left, started the
        rescue as process 1 with the wait of the k-th, and it was told why,
        the slots' builds and the history."""
        digest = self.ctx.image.digest
        self.expect_boot(b, "rescue", "init-b", end, guard="rescue", started=RESCUE)
        self.expect_guard(b, re.escape(f"no build is left to boot ({SPENT}): starting the rescue {RESCUE} "
                                       f"as process 1; a panic restarts the machine after {wait(k)} s"))
        told = [line[len("@@ RESCUE "):] for line in b.lines if line.startswith("@@ RESCUE ")]
        for pattern in (re.escape(f"reason={SPENT}"), "link=b",
                        f"a=sha256:{digest['v7']}[0-9a-f]{{48}}, 1 boot",
                        f"b=sha256:{digest['v4']}[0-9a-f]{{48}}, 1 boot"):
            self.check(any(re.fullmatch(pattern, line) for line in told),
                       f"the rescue was not told '{pattern}'")
        history = [script_values(line[len("history "):]) for line in told if line.startswith("history ")]
        trials = [e for e in history if e.get("event") == "trial"]
        self.check([(e.get("slot"), e.get("build", "")[:16], e.get("ended")) for e in trials] ==
                   [("a", digest["v7"], UNKNOWN_END), ("b", digest["v4"], UNKNOWN_END)],
                   f"the rescue was told of the trial boots {trials}")
        starts = [e.get("starts") for e in history if e.get("event") == "rescue"]
        self.check(starts == [str(k + 1)], f"the rescue was told of its starts {starts}, expected {k + 1}")

    def expect_example(self, b):
        """examples/rescue/slotflip-rescue as process 1 of a real kernel,
        with no network file and no keys."""
        digest = self.ctx.image.digest
        said = [line[len("slotflip-rescue: "):] for line in b.lines if line.startswith("slotflip-rescue: ")]
        for pattern in (re.escape(f"started by slotflip-guard: {SPENT}"), "live link: slot b",
                        f"slot a: sha256:{digest['v7']}[0-9a-f]{{48}}, 1 boot",
                        re.escape("network: no /etc/slotflip-rescue/network; only the loopback"),
                        re.escape("ssh: no server: /etc/slotflip-rescue/authorized_keys does not exist"),
                        re.escape("ready; busybox reboot or poweroff leaves the rescue")):
            self.check(any(re.fullmatch(pattern, line) for line in said),
                       f"the example rescue did not say '{pattern}'")
        told = [line for line in said if line.startswith("history: ")]
        self.check(sum("event='trial'" in line for line in told) == 2,
                   f"the example rescue told {len(told)} entries of the history, not both trial boots")
        failed = [line for line in said if line.startswith("cannot")]
        self.check(not failed, f"the example rescue said '{failed[:1]}'")

    def expect_history(self, b):
        """The history shows every trial boot, in order, with how it ended;
        the rescue's four starts, and the fallback last."""
        digest = self.ctx.image.digest
        entries = [script_values(line) for line in b.step_out("history") if line.startswith("boot='")]
        trials = [(e.get("slot"), e.get("build", "")[:16], e.get("ended"))
                  for e in entries if e.get("event") == "trial"]
        self.check(trials == [("a", digest["v7"], UNKNOWN_END), ("b", digest["v4"], UNKNOWN_END),
                              ("a", digest["v2"], "confirmed by confirm"), ("b", digest["v4"], UNKNOWN_END)],
                   f"history: the trial boots {trials}")
        starts = [e.get("starts") for e in entries if e.get("event") == "rescue"]
        self.check(starts == ["4"], f"history: the rescue's starts {starts}, expected 4")
        last = entries[-1] if entries else {}
        self.check(last.get("event") == "fallback" and last.get("from") == "b" and last.get("to") == "a",
                   f"history: the last entry is {last}, expected the fallback from b to a")
        people = [line for line in b.step_out("history") if line.startswith("boot ")]
        self.check(any(line.endswith(f": slot a: trial boot 1 of 1 of sha256:{digest['v2']}, ended confirmed "
                                     "by confirm") for line in people),
                   "history: no line for people telling of v2's confirmed trial boot")


class TakingTurns(SpentScenario):
    """No rescue: boot 1 installs v2 and then v8, two builds that boot and
    run the steps but never confirm (no step confirms). After their trial
    boots they take turns, with nothing armed. Each of the first 8 such
    boots writes (the boot directory's files change), with a panic restart
    of 1, 2, 4 and then 8 s, as the guest reads it; the two after write
    nothing: the boot directory, the count of such boots (8) and the
    history stay as they were, and the panic restart stays at 8 s."""
    number = 19
    title = "guard: no build left and no rescue: the writes stop"

    def run(self):
        self.two_unconfirmed("v2", "v8", [])
        b = self.boot([])
        self.expect_boot(b, "v8", "init-a", guard="trial")
        self.expect_guard(b, trial("a"), *self.armed())
        b = self.boot()
        self.expect_boot(b, "v2", "init-b", guard="trial")
        self.expect_guard(b, self.switch_line("v8", "v2"), trial("b"), *self.armed())
        before = b
        for k in range(WRITING_BOOTS + 2):
            b = self.boot()
            if k < WRITING_BOOTS:
                slot, build = ("a", "v8") if k % 2 == 0 else ("b", "v2")
                self.expect_boot(b, build, f"init-{slot}", guard="untried")
                lines = b.guard_lines()
                self.check(any(re.fullmatch(
                    re.escape(f"no build has confirmed within its attempts: boot {k + 1} of {WRITING_BOOTS} "
                              f"that write; a panic restarts the machine after {wait(k)} s"), line)
                    for line in lines), f"turn {k + 1}: the guard did not log its count and wait: {lines}")
                self.check(b.mark("FILES") != before.mark("FILES"), f"turn {k + 1}: nothing was written")
                self.check(b.mark("SPENT") == str(k + 1), f"turn {k + 1}: guard.spent counts '{b.mark('SPENT')}'")
            else:
                self.expect_unwritten(b, before, k)
            self.check(b.mark("PANIC") == str(wait(k)),
                       f"turn {k + 1}: the panic restart is '{b.mark('PANIC')}' s, expected {wait(k)}")
            before = b
        self.summary = (f"{self.boots[0].describe()}; two trial boots, then {WRITING_BOOTS + 2} turns: "
                        + ", ".join(x.describe() for x in self.boots[3:]))

    def expect_unwritten(self, b, before, k):
        """b, a boot past the bound, wrote nothing: one of the two builds
        started, chosen at random, and the boot directory is as it was."""
        started = b.field("as")
        slot = {"v8": "a", "v2": "b"}.get(b.build)
        self.check(slot is not None and b.guard in ("untried", "direct")
                   and started == (LIVE if b.guard == "untried" else f"{BOOT_DIR}/init-{slot}"),
                   f"turn {k + 1}: started {b.describe()} as '{started}'")
        self.check(b.end == POWEROFF and b.finished, f"turn {k + 1}: the boot ended by '{b.end}'")
        lines = b.guard_lines()
        self.check(bool(lines) and "writing nothing more" in lines[0]
                   and lines[-1] == f"a panic restarts the machine after {LONGEST_WAIT} s",
                   f"turn {k + 1}: the guard logged {lines}")
        for mark in ("FILES", "SPENT", "HISTORY", "STATE"):
            self.check(b.mark(mark) == before.mark(mark),
                       f"turn {k + 1}: {mark} changed from '{before.mark(mark)}' to '{b.mark(mark)}'")
        self.check(b.mark("SPENT") == str(WRITING_BOOTS), f"turn {k + 1}: guard.spent counts '{b.mark('SPENT')}'")
