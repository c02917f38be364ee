# SPDX-License-Identifier: GPL-2.0-or-later
"""What a scenario is: a class whose run() boots the machine, each time with
the steps it writes to the control disk, and checks what each boot's console
showed. It works on its own copy of a disk, keeps its own boots and records
its own problems, so that a failure names the scenario that caused it."""

import os
import re
import shutil
import threading
import traceback

from . import boot as bootmod
from .boot import POWEROFF
from .disk import copy_image, write_control

LIVE = "/usr/orvanta/boot/init"
BOOT_DIR = "/usr/orvanta/boot"
GUARD = "/usr/sbin/slotflip-guard"

# The initramfs a scenario can boot besides the machine's own: Debian's
# made again to load the watchdog's driver, and the smallest one that only
# mounts the root and runs init= (tests/vm/make-initramfs).
LOADS_WATCHDOG, MINIMAL = "loads-watchdog", "minimal"

# The disks a scenario can start from: the fresh image (the plain init at
# the live link's place), and the disk as the first boot's setup left it.
FRESH, SETUP = "fresh", "set-up"


class EndScenario(Exception):
    """Ends a scenario early: the boots after this point would test nothing."""


class Bases:
    """The disks scenarios start from, published by the scenario that makes
    each; a scenario that starts from one waits until it is there."""

    def __init__(self):
        self._paths = {}
        self._cond = threading.Condition()

    def publish(self, name, path):
        """path None: the disk will not be made; its waiters do not run."""
        with self._cond:
            self._paths.setdefault(name, path)
            self._cond.notify_all()

    def wait(self, name, stop):
        with self._cond:
            while name not in self._paths:
                if stop.is_set():
                    raise bootmod.Stopped()
                self._cond.wait(0.5)
            return self._paths[name]


_out = threading.Lock()


class Context:
    """What every scenario of one machine shares: the machine, its image and
    base disks, its work directory; stop is the whole run's."""

    def __init__(self, *, machine, image, work, seed, cuts, guard_cuts, timeout, stall,
                 write_limit, initrds, stop):
        self.machine = machine
        self.image = image
        self.work = work
        self.seed = seed
        self.cuts = cuts
        self.guard_cuts = guard_cuts
        # The initramfs choices besides the machine's own (LOADS_WATCHDOG,
        # MINIMAL), each a future of its path, or None and why there is none.
        self.initrds = initrds
        self.timeout = timeout
        self.stall = stall
        self.write_limit = write_limit
        self.stop = stop
        self.bases = Bases()
        self.bases.publish(FRESH, image.path)

    def say(self, *lines):
        with _out:
            for line in lines:
                print(line, flush=True)


class Scenario:
    """Subclasses set number and title and write run(). The class attributes
    below hold for every boot of the scenario: what it starts from, whether
    its machine has a watchdog, which initramfs it boots (None: the
    machine's own), how many write requests a second its disk takes, and
    its kernel command line, which never changes between its boots."""

    number = 0
    title = ""
    base = SETUP
    provides = None          # the base disk that this scenario publishes
    watchdog = False
    initramfs = None
    write_iops = None
    init = LIVE
    kernel_args = ("panic=-1",)

    def __init__(self, ctx):
        self.ctx = ctx
        self.boots = []
        self.problems = []
        self.summary = None  # what booted each time, when the boots' list says too much
        self.skipped = None
        self._dir = os.path.join(ctx.work, f"scenario-{self.number}")
        self._disk = os.path.join(self._dir, "disk.img")
        self._control = os.path.join(self._dir, "control.img")
        self._shown = None

    def run(self):
        raise NotImplementedError

    def report(self):
        """Lines this scenario adds to the report ahead of the scenarios'
        table."""
        return []

    # --- Booting ------------------------------------------------------------------

    def boot(self, steps=None, *, cut=None, stall=None, by_hand_init=None, starts_nothing=False):
        """Boots the machine once, as the device's next power-on, from the
        disk as the boot before left it. steps, when given, are first
        written to the control disk; without them it keeps what it held, so
        that a device rebooting by itself runs the same steps again. cut is
        a boot.Cut or boot.LineCut; stall, seconds without a console line
        after which the boot counts as hung. A boot in which no init
        announced itself ends the scenario, unless its power was cut or it
        starts_nothing: a candidate guard that fails before any init runs.

        by_hand_init is for the manual recovery alone: a person at the
        bootloader console changes init= for one boot. Nothing else changes
        the kernel command line between boots."""
        if steps is not None or not os.path.exists(self._control):
            write_control(self._control, steps or [])
        initrd = None
        if self.initramfs:
            initrd, why = self.ctx.initrds[self.initramfs].result()
            if not initrd:
                self.skip(why)
        b = bootmod.boot(
            self.ctx.machine, number=len(self.boots) + 1, disk=self._disk,
            control=self._control, qmp=os.path.join(self._dir, "qmp.sock"),
            init=by_hand_init or self.init, kernel_args=self.kernel_args,
            watchdog=self.watchdog, write_limit=self.ctx.write_limit,
            timeout=self.ctx.timeout, stall=stall or self.ctx.stall, cut=cut,
            stop=self.ctx.stop, initrd=initrd, write_iops=self.write_iops)
        self.boots.append(b)
        self.say(f"boot {b.number} ({b.seconds:.0f} s): {b.describe()}")
        if b.qmp_problem:
            self.problem(b.qmp_problem)
        if not b.build and b.end != bootmod.CUT and not starts_nothing:
            self.problem(f"no init announced itself; the boot ended by '{b.end}'")
            raise EndScenario()
        return b

    def publish(self, name):
        """The disk as it is now becomes the base disk name."""
        path = os.path.join(self.ctx.work, f"base-{name}.img")
        copy_image(self._disk, path)
        self.ctx.bases.publish(name, path)

    def skip(self, reason):
        self.skipped = reason
        raise EndScenario()

    # --- Checks -------------------------------------------------------------------

    @property
    def machine(self):
        return self.ctx.machine.name

    def say(self, *lines):
        self.ctx.say(*(f"  [{self.machine} {self.number}] {line}" for line in lines))

    def problem(self, text):
        b = self.boots[-1] if self.boots else None
        where = f"boot {b.number}: " if b else ""
        self.problems.append(where + text)
        lines = [f"PROBLEM ({self.title} on {self.machine}, {where.rstrip(': ') or 'before booting'}): {text}"]
        if b and self._shown is not b:
            self._shown = b
            lines.append(f"--- console of boot {b.number} (last lines) ---")
            lines += [f"| {line}" for line in [x for x in b.lines if x.strip()][-25:]]
        self.say(*lines)

    def check(self, ok, text):
        if not ok:
            self.problem(text)
        return ok

    def expect_boot(self, b, build, link, end=POWEROFF, guard=None, started=None):
        """b ran build as process 1, started as the init= it was given (or,
        through the boot guard, as the live link, and as what guard names:
        confirmed, trial, fallback; or as the path started), with the live
        link text link, and ended by end; a power-off also means the guest
        ran all its steps, any other end that the machine restarted
        itself."""
        started = started or (LIVE if b.init == GUARD else b.init)
        self.check(b.build == build, f"booted '{b.build or 'nothing'}', expected {build}")
        self.check(b.field("pid") == "1", "the init did not run as PID 1")
        self.check(b.field("as") == started, f"the init was started as '{b.field('as')}', expected {started}")
        if guard:
            self.check(b.guard == guard, f"the guard started it as '{b.guard}', expected {guard}")
        self.check(b.field("link") == link, f"live link '{b.field('link')}', expected '{link}'")
        self.check(b.end == end, f"the boot ended by '{b.end}', expected {end}")
        if b.end == POWEROFF:
            self.check(b.finished, "the machine powered off before its steps ended")
        elif b.end in (bootmod.PANIC, bootmod.RESET, bootmod.WATCHDOG):
            self.check(b.restarted, "the machine did not restart itself")
        failures = b.failures()
        self.check(not failures, failures[0] if failures else "")

    def expect_guard_status(self, b, **expected):
        """The guard-status step showed these values of slotflip-guard
        status --script; for a name with sha256 in it, the value given is
        the build whose digest it must hold."""
        got = b.guard_status()
        if not self.check(b.step_rc("guard-status") == 0 and got,
                          f"guard-status: exit status '{b.step_rc('guard-status')}', no values"):
            return
        for name, want in expected.items():
            value = got.get(name)
            if "sha256" in name and want:
                self.check(value is not None and len(value) == 64
                           and value.startswith(self.ctx.image.digest[want]),
                           f"guard status: {name}='{value}', expected the digest of {want}")
            else:
                self.check(value == want, f"guard status: {name}='{value}', expected '{want}'")

    def expect_guard(self, b, *lines):
        """The boot guard's kernel log lines of b are these, in this order:
        each a regular expression that matches the whole line."""
        got = b.guard_lines()
        for i, pattern in enumerate(lines):
            if i >= len(got):
                self.problem(f"the guard did not log '{pattern}'")
                return
            if not re.fullmatch(pattern, got[i]):
                self.problem(f"the guard logged '{got[i]}', expected '{pattern}'")
                return
        if len(got) > len(lines):
            self.problem(f"the guard also logged '{got[len(lines)]}'")

    def expect_slots(self, b, active, a, b_):
        """slotflip -status exits 0, names active, and the slots hold builds
        a and b_ complete."""
        digest = self.ctx.image.digest
        self.check(b.step_rc("status") == 0, f"slotflip -status exit status '{b.step_rc('status')}'")
        self.check(b.status_active() == active,
                   f"status: active slot '{b.status_active()}', expected {active}")
        self.check(b.status_digest("a") == digest[a], f"slot a does not hold {a} complete")
        self.check(b.status_digest("b") == digest[b_], f"slot b does not hold {b_} complete")

    def expect_step(self, b, step, rc, *lines):
        """The step ended with rc and printed every line."""
        self.check(b.step_rc(step) == rc, f"{step}: exit status '{b.step_rc(step)}', expected {rc}")
        out = b.step_out(step)
        for line in lines:
            self.check(line in out, f"{step}: no line '{line}'")

    # --- Running ------------------------------------------------------------------

    @property
    def result(self):
        if self.skipped:
            return "SKIPPED"
        return "FAILED" if self.problems else "passed"

    def execute(self):
        """Runs the scenario on its own copy of its base disk; anything the
        harness itself gets wrong is the scenario's problem too."""
        os.makedirs(self._dir)
        try:
            source = self.ctx.bases.wait(self.base, self.ctx.stop)
            if source is None:
                self.problems.append(f"not run: there is no {self.base} disk to start from")
                self.summary = "not run"
                return
            copy_image(source, self._disk)
            self.run()
        except EndScenario:
            pass
        except bootmod.Stopped:
            raise
        except Exception:
            self.problem("the test failed: " + traceback.format_exc().rstrip())
        finally:
            if self.provides:
                self.ctx.bases.publish(self.provides, None)
            shutil.rmtree(self._dir, ignore_errors=True)
