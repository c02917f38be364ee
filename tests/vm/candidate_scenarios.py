# SPDX-License-Identifier: GPL-2.0-or-later
"""The guard's own upgrade in the machine: new guards staged as the
candidate (/vmtest/guards, harness/disk.py), each tried as process 1 at a
confirmed boot, armed by the trusted guard, with confirm_deadline = 30,
reboot_grace = 5 and one candidate attempt, and nobody at the console. Bad
candidates end by themselves, each with the trusted guard still at the
kernel's path and the device up on its confirmed build; a good one is
promoted by its boot's confirmation, and the boot after it runs the new
guard, confirmed, writing nothing."""

import re

from guard_scenarios import CHECKS, GuardScenario, confirmed
from harness.boot import CUT, PANIC, RESET, LineCut

SETTINGS = ["conf:confirm_deadline=30", "conf:reboot_grace=5", "conf:candidate_attempts=1"]
VERSION = r"slotflip-guard v[0-9.]+"


def guards(name):
    return f"/vmtest/guards/{name}"


class CandidateGuards(GuardScenario):
    """Candidates in turn on one machine without a watchdog: one that panics
    (process 1 ends at once), one that hangs before it starts anything (the
    deadline's process asks for a clean restart, which a hung process 1
    ignores, and forces one reboot_grace later), one the kernel refuses to
    start (dropped in that same boot, what was armed taken back), one whose
    boot never confirms (the deadline restarts it), a power cut during a
    candidate's trial; then a good one, promoted."""
    number = 20
    title = "guard: candidate guards tried before they are trusted"
    bad = ("panics", "hangs", "unstartable", "unconfirmed")

    def tag(self, name):
        """The candidate's digest and version as its lines name them."""
        version = "-" if name == "panics" else VERSION
        return re.escape(f"(sha256:{self.ctx.image.guards[name][:16]}, ") + version + r"\)"

    def logged(self, b, pattern):
        return self.check(any(re.fullmatch(pattern, line) for line in b.guard_lines()),
                          f"the guard did not log '{pattern}'")

    def trusted(self, b, sha):
        """The guard-sha step of b showed the trusted guard at the kernel's path."""
        out = b.step_out("guard-sha")
        self.check(bool(out) and out[0].startswith(sha + " "),
                   f"the kernel's path holds {out[0].split()[0] if out else 'nothing'}, "
                   f"not the guard {sha[:16]}")

    def stage(self, name, then=()):
        return CHECKS + ["guard-sha", f"stage:{guards(name)}", *then]

    def expect_staged(self, b, name):
        self.expect_step(b, f"stage:{guards(name)}", 0,
                         f"slotflip-guard: staged {guards(name)} as the candidate guard "
                         f"(sha256:{self.ctx.image.guards[name][:16]}, "
                         f"{'-' if name == 'panics' else b.guard_status().get('guard_version')}); "
                         "the next confirmed boot tries it as process 1, 1 time at most, and its "
                         "confirmation promotes it")

    def expect_dropped(self, b, name, why):
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.logged(b, r"dropping the candidate guard " + self.tag(name) + ": " + re.escape(why) +
                    "; the trusted guard stays")
        self.expect_guard_status(b, candidate="dropped", candidate_reason=why, booted="confirmed",
                                 confirmed_a="yes", sha256_a="v1")

    def run(self):
        used_up = "its 1 trial boot ended without promotion"
        b = self.boot(CHECKS + ["guard-sha", *SETTINGS])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        trusted = b.step_out("guard-sha")[0].split()[0]
        order = [n for n in self.bad if n in self.ctx.image.guards]
        self.check(order == list(self.bad), "no faulty_guard for this machine: no candidate that hangs")
        b = self.boot(self.stage(order[0]))
        self.expect_staged(b, order[0])
        for name in order:
            trying = r"trying the candidate guard " + self.tag(name) + ": trial boot 1 of 1, as process 1 in its place"
            if name == "panics":
                t = self.boot(None, starts_nothing=True)
                self.logged(t, trying)
                self.check(t.end == PANIC and t.restarted, f"the boot ended by '{t.end}', not a panic that restarts")
                b = self.boot(self.stage(order[order.index(name) + 1]))
                self.expect_dropped(b, name, used_up)
            elif name == "hangs":
                t = self.boot(None, starts_nothing=True)
                self.logged(t, trying)
                self.logged(t, r"the candidate guard " + self.tag(name) +
                            r": not promoted within 30 s of its start; restarting the machine")
                self.logged(t, re.escape("the machine did not restart within 5 s; restarting it by force"))
                self.check(t.end == RESET, f"the boot ended by '{t.end}', expected a restart")
                b = self.boot(self.stage(order[order.index(name) + 1]))
                self.expect_dropped(b, name, used_up)
            elif name == "unstartable":
                # Dropped in the same boot, which goes on as it would have.
                b = self.boot(self.stage("unconfirmed"))
                self.logged(b, trying)
                self.expect_dropped(b, name, "it could not be started: exec "
                                             "/usr/sbin/.slotflip-guard.candidate: exec format error")
                self.logged(b, re.escape("a kernel panic restarts the machine after 1 s"))
                self.expect_staged(b, "unconfirmed")
            else:
                # Up, as planned, but never confirmed: the deadline restarts it.
                t = self.boot(["guard-status", "guard-sha", "sleep:60"])
                self.logged(t, trying)
                self.expect_boot(t, "v1", "init-a", RESET, guard="confirmed")
                self.expect_guard_status(t, candidate="pending", candidate_booted="planned")
                self.trusted(t, trusted)
                b = self.boot(self.stage("cut"))
                self.expect_dropped(b, name, used_up)
            self.trusted(b, trusted)

        # A power cut during the candidate's trial, a second after the
        # trusted guard handed over: the trusted guard boots the next time,
        # and the candidate is dropped once its attempt is spent.
        t = self.boot(["guard-status", "sleep:60"], cut=LineCut(((r"\] slotflip-guard: trying the candidate guard ", 1.0),)),
                      starts_nothing=True)
        self.check(t.end == CUT, f"the boot ended by '{t.end}', not by the cut")
        for _ in range(3):
            b = self.boot(CHECKS + ["guard-sha", "guard-status"])
            self.trusted(b, trusted)
            if b.guard_status().get("candidate") != "pending":
                break
        self.expect_dropped(b, "cut", used_up)

        # The good one: tried, promoted by the confirmation.
        b = self.boot(self.stage("good"))
        self.expect_staged(b, "good")
        good = self.ctx.image.guards["good"]
        b = self.boot(["confirm", "guard-status", "guard-sha"])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.logged(b, r"trying the candidate guard " + self.tag("good") +
                    ": trial boot 1 of 1, as process 1 in its place")
        self.logged(b, r"the candidate guard \(" + VERSION + r"\), on trial boot 1: booting slot a, "
                       r"confirmed, as the trusted guard planned")
        self.expect_step(b, "confirm", 0, "slotflip-guard: slot a is confirmed already",
                         f"slotflip-guard: promoted the candidate guard (sha256:{good[:16]}, "
                         f"{b.guard_status().get('guard_version')}) to /usr/sbin/slotflip-guard")
        self.expect_guard_status(b, candidate="promoted")
        self.trusted(b, good)
        # The next boot runs the new guard, confirmed, and writes nothing.
        before = b.guard_state
        b = self.boot(CHECKS + ["guard-sha"])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.expect_guard(b, confirmed("a"))
        self.trusted(b, good)
        self.check(before is not None and b.guard_state == before,
                   "the boot after the promotion changed the guard's state")


class CandidateGuardsArm(CandidateGuards):
    """On the arm64 machine: a candidate that panics, dropped, then a good
    one, promoted; the boot after it confirmed, writing nothing."""
    bad = ("panics",)

    def run(self):
        b = self.boot(CHECKS + ["guard-sha", *SETTINGS])
        trusted = b.step_out("guard-sha")[0].split()[0]
        b = self.boot(self.stage("panics"))
        self.expect_staged(b, "panics")
        t = self.boot(None, starts_nothing=True)
        self.logged(t, r"trying the candidate guard " + self.tag("panics") +
                    ": trial boot 1 of 1, as process 1 in its place")
        self.check(t.end == PANIC, f"the boot ended by '{t.end}', not a panic")
        b = self.boot(self.stage("good"))
        self.expect_dropped(b, "panics", "its 1 trial boot ended without promotion")
        self.trusted(b, trusted)
        good = self.ctx.image.guards["good"]
        b = self.boot(["confirm", "guard-status", "guard-sha"])
        self.expect_boot(b, "v1", "init-a", guard="confirmed")
        self.expect_guard_status(b, candidate="promoted")
        self.trusted(b, good)
        before = b.guard_state
        b = self.boot(CHECKS + ["guard-sha"])
        self.expect_guard(b, confirmed("a"))
        self.trusted(b, good)
        self.check(before is not None and b.guard_state == before,
                   "the boot after the promotion changed the guard's state")

