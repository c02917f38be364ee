# SPDX-License-Identifier: GPL-2.0-or-later
"""One boot of a machine: starts the emulator, reads its console line by line
and its QMP events, cuts its power when told to, gives up on it when it
hangs, and says how the boot ended. The record it returns answers the
questions scenarios ask about a boot's console."""

import json
import os
import re
import selectors
import shlex
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass

# How a boot ended. Every reset the guest asks for ends the emulator
# (-no-reboot); what asked for it tells these apart.
POWEROFF = "poweroff"   # SHUTDOWN, reason guest-shutdown
RESET = "reset"         # SHUTDOWN, reason guest-reset, and nothing below
WATCHDOG = "watchdog"   # WATCHDOG with action reset, then SHUTDOWN guest-reset
PANIC = "panic"         # "Kernel panic" on the console (panic=-1 then resets:
                        # SHUTDOWN guest-reset), or GUEST_PANICKED when the
                        # guest drives a pvpanic device
CUT = "cut"             # the test killed the emulator: a power cut
HUNG = "hung"           # the test killed it: no console line for too long,
                        # or the boot took too long
DIED = "died"           # the emulator ended without any of the above

_SUFFIX = {POWEROFF: "", RESET: ", reset", WATCHDOG: ", watchdog reset", PANIC: ", kernel panic",
           CUT: ", power cut", HUNG: ", HUNG", DIED: ", machine stopped without a shutdown"}

# The lines of a cut update that a cut can be timed from.
HEADING, COPIED, SUCCEEDED = 0, 1, 2


@dataclass(frozen=True)
class Cut:
    """Cut the power delay seconds after the anchor line of the update that
    the step cut:PATH runs. An update that fails never reaches its anchor:
    it is cut as soon as the guest holds."""
    anchor: int
    delay: float


@dataclass(frozen=True)
class LineCut:
    """Cut the power a delay after the first console line that matches one
    of the patterns, the delay that goes with that pattern: aims holds
    (pattern, seconds) pairs. A boot without such a line is not cut."""
    aims: tuple


class Stopped(Exception):
    """The whole run is being stopped (a signal); the boot was killed."""


_running = set()
_running_lock = threading.Lock()


def kill_all():
    """Kills every emulator still running, for the clean-up of a run that
    is stopped."""
    with _running_lock:
        for proc in _running:
            try:
                proc.send_signal(signal.SIGKILL)
            except ProcessLookupError:
                pass


def classify(events, panicked):
    """How a boot that the test did not kill ended, from its QMP events and
    whether the console showed a kernel panic."""
    names = [e.get("event") for e in events]
    if "WATCHDOG" in names:
        return WATCHDOG
    if panicked or "GUEST_PANICKED" in names:
        return PANIC
    for e in events:
        if e.get("event") == "SHUTDOWN":
            reason = e.get("data", {}).get("reason")
            return {"guest-shutdown": POWEROFF, "guest-reset": RESET, "guest-panic": PANIC}.get(reason, DIED)
    return DIED


class Qmp:
    """The emulator's QMP socket, read without blocking. Only events are
    kept; the one command sent is qmp_capabilities, without which QMP sends
    no events."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.events = []
        self.errors = []

    @classmethod
    def connect(cls, path, proc, wait=10.0):
        deadline = time.monotonic() + wait
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if proc.poll() is not None or time.monotonic() > deadline:
                    return None
                time.sleep(0.01)
        sock.sendall(b'{"execute": "qmp_capabilities"}\n')
        sock.setblocking(False)
        return cls(sock)

    def read(self):
        """Takes in what has arrived; False once the emulator has closed it."""
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            return False
        self.buffer += data
        *whole, self.buffer = self.buffer.split(b"\n")
        for raw in whole:
            if not raw.strip():
                continue
            try:
                message = json.loads(raw)
            except ValueError:
                self.errors.append(raw.decode(errors="replace"))
                continue
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                self.errors.append(str(message["error"]))
        return True

    def drain(self, wait):
        """Reads what is left until the emulator closes the socket."""
        deadline = time.monotonic() + wait
        with selectors.DefaultSelector() as sel:
            sel.register(self.sock, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if sel.select(deadline - time.monotonic()) and not self.read():
                    break
        self.sock.close()


class Boot:
    """The record of one boot: its console lines with their arrival times,
    its QMP events, and how it ended."""

    def __init__(self, number, init, line_cut=None):
        self.number = number
        self.init = init          # the init= the kernel was given
        self.lines = []
        self.times = []           # arrival of each line, time.monotonic()
        self.events = []
        self.end = None
        self.seconds = 0.0
        self.ended_at = None      # when the emulator ended, time.monotonic()
        self.exit_status = None
        self.qmp_problem = None
        # The cut update's lines that a cut is timed from, and when the
        # power was cut, in seconds after the update heading.
        self.marks = {}
        self.held = False
        self.cut_at = None
        self._in_cut = False
        # A LineCut's anchor once its line has come: which of its aims,
        # the line's arrival, the delay.
        self._aims = line_cut.aims if line_cut else ()
        self.anchor = None

    def take(self, text, now):
        self.lines.append(text)
        self.times.append(now)
        if self._aims and self.anchor is None:
            for i, (pattern, delay) in enumerate(self._aims):
                if re.search(pattern, text):
                    self.anchor = (i, now, delay)
                    break
        if self._in_cut:
            if text.startswith("=== Init Update: "):
                self.marks.setdefault(HEADING, now)
            elif "Writing to slot " in text and text.endswith("... ✓"):
                self.marks[COPIED] = now
            elif re.fullmatch(r"✓ Init updated — active slot: .", text):
                self.marks[SUCCEEDED] = now
            elif text == "@@ HOLD":
                self.held = True
        elif text.startswith("@@ STEP-BEGIN cut:"):
            self._in_cut = True

    # --- What the console showed ----------------------------------------------

    def field(self, name):
        """A field of the "@@ BOOT" line that the init announced itself with;
        "" when there is none. link= is last and may be empty."""
        for line in self.lines:
            if line.startswith("@@ BOOT "):
                pattern = r" link=(.*)$" if name == "link" else rf" {name}=(\S*)"
                m = re.search(pattern, line)
                return m.group(1) if m else ""
        return ""

    @property
    def build(self):
        return self.field("build")

    @property
    def guard(self):
        """What the boot guard said it started (confirmed, trial, fallback,
        ...); "" when the init did not start through the guard."""
        return self.field("guard")

    @property
    def panicked(self):
        return any("Kernel panic" in line for line in self.lines)

    @property
    def restarted(self):
        """The guest restarted the machine, or its watchdog did."""
        return any(e.get("event") == "WATCHDOG" or (e.get("event") == "SHUTDOWN" and
                   e.get("data", {}).get("reason") == "guest-reset") for e in self.events)

    def guard_log(self):
        """The boot guard's kernel log lines, as the console showed them
        (the kernel stamps its lines with the time since it started), with
        their arrival times. The dmesg step's lines are not among them."""
        out = []
        for line, t in zip(self.lines, self.times):
            m = re.match(r"\[\s*\d+\.\d+\] slotflip-guard: (.*)", line)
            if m:
                out.append((m.group(1), t))
        return out

    def guard_lines(self):
        return [text for text, _ in self.guard_log()]

    @property
    def finished(self):
        """guest_step ran every step and got to power the machine off."""
        return "@@ END" in self.lines

    def failures(self):
        return [line for line in self.lines if line.startswith("@@ FAIL")]

    def step_rc(self, step):
        """The exit status of a step, or None when it did not end."""
        prefix = f"@@ STEP {step} rc="
        for line in self.lines:
            if line.startswith(prefix) and line[len(prefix):].isdigit():
                return int(line[len(prefix):])
        return None

    def step_out(self, step):
        """The lines a step printed (all of them, when it did not end)."""
        out, on = [], False
        for line in self.lines:
            if on and line.startswith(f"@@ STEP {step} rc="):
                break
            if on:
                out.append(line)
            elif line == f"@@ STEP-BEGIN {step}":
                on = True
        return out

    def status_active(self):
        for line in self.step_out("status"):
            if line.startswith("Active slot: "):
                return line[len("Active slot: "):]
        return None

    def status_digest(self, slot):
        for line in self.step_out("status"):
            m = re.match(rf"Slot {slot}: .*sha256:([0-9a-f]*)\.\.\.", line)
            if m:
                return m.group(1)
        return None

    def guard_status(self):
        """What the guard-status step's slotflip-guard status --script said,
        name to value."""
        out = {}
        for line in self.step_out("guard-status"):
            m = re.fullmatch(r"([a-z0-9_]+)=('.*')", line)
            if m:
                out[m.group(1)] = "".join(shlex.split(m.group(2)))
        return out

    def mark(self, name):
        """What the guest's line "@@ NAME ..." said after the name; None when
        the guest printed none."""
        for line in self.lines:
            if line.startswith(f"@@ {name} ") or line == f"@@ {name}":
                return line[len(f"@@ {name} "):]
        return None

    def panic_wait(self):
        """The seconds the kernel said it waits after its panic before the
        restart ("Rebooting in N seconds.."), and the seconds from that
        line to the emulator's end; None, None without a panic's restart."""
        for line, t in zip(self.lines, self.times):
            m = re.search(r"Rebooting in (\d+) seconds", line)
            if m:
                return int(m.group(1)), (self.ended_at - t if self.ended_at else None)
        return None, None

    @property
    def guard_state(self):
        """The guard's state file at the end of the boot: its inode, times
        and digest; None when the guest did not show it."""
        for line in self.lines:
            if line.startswith("@@ STATE "):
                return line[len("@@ STATE "):]
        return None

    def klog(self):
        """Kernel log lines that a dmesg:REGEX step showed."""
        return [line[len("@@ KLOG "):] for line in self.lines if line.startswith("@@ KLOG ")]

    def line_time(self, marker, pattern):
        """Arrival of the first line matching pattern after the line marker."""
        on = False
        for line, t in zip(self.lines, self.times):
            if on and re.search(pattern, line):
                return t
            on = on or line == marker
        return None

    def describe(self):
        # systemd, which the launcher became, cannot say what the launcher
        # was started as: its announcement has no as=.
        build, started, link = self.field("build"), self.field("as"), self.field("link")
        if not build and self.end == CUT:
            return "power cut before an init started"
        if not build:
            what = "no init announced itself"
        elif started and started != "/usr/orvanta/boot/init":
            what = f"{build} via init={started.removeprefix('/usr/orvanta/boot/')}"
        elif not link:
            what = f"{build} (plain init)"
        else:
            what = f"{build} via {link}"
        if self.guard:
            what += f" ({self.guard})"
        return what + _SUFFIX.get(self.end, f", {self.end}")


def boot(machine, *, number, disk, control, qmp, init, kernel_args, watchdog, write_limit,
         timeout, stall, cut=None, stop=None, initrd=None, write_iops=None):
    """Boots the machine once from disk with the control disk as it is, and
    reads its console until the emulator ends, or until the test ends it:
    for a cut (a Cut or a LineCut), after stall seconds without a console
    line, after timeout seconds in all, or when stop is set. initrd, when
    given, replaces the machine's initramfs; write_iops limits the disk's
    write requests per second."""
    record = Boot(number, init, cut if isinstance(cut, LineCut) else None)
    # kernel_args come after quiet, so that a loglevel= among them wins.
    cmdline = " ".join(["quiet", *kernel_args, f"init={init}"])
    cmd = machine.command(disk=disk, control=control, qmp=qmp, cmdline=cmdline,
                          watchdog=watchdog, write_limit=write_limit, initrd=initrd,
                          write_iops=write_iops)
    try:
        os.unlink(qmp)
    except FileNotFoundError:
        pass
    # The emulator dies with the thread that started it, even when the test
    # is killed outright.
    proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *cmd], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with _running_lock:
        _running.add(proc)
    start = last = time.monotonic()
    killed = None
    cut_anchor = None
    cut_delay = cut.delay if isinstance(cut, Cut) else 0
    channel = None
    sel = selectors.DefaultSelector()
    try:
        channel = Qmp.connect(qmp, proc)
        if channel is None:
            record.qmp_problem = "could not connect to the emulator's QMP socket"
        else:
            sel.register(channel.sock, selectors.EVENT_READ, "qmp")
        sel.register(proc.stdout, selectors.EVENT_READ, "console")
        partial = b""
        console_open = True
        while console_open:
            for key, _ in sel.select(0.01):
                if key.data == "qmp":
                    if not channel.read():
                        sel.unregister(channel.sock)
                    continue
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    console_open = False
                    break
                now = last = time.monotonic()
                *whole, partial = (partial + data).split(b"\n")
                for raw in whole:
                    record.take(raw.decode(errors="replace").replace("\r", ""), now)
            if killed:
                continue
            now = time.monotonic()
            if isinstance(cut, LineCut):
                if cut_anchor is None and record.anchor:
                    _, cut_anchor, cut_delay = record.anchor
            elif cut and cut_anchor is None:
                cut_anchor = record.marks.get(cut.anchor)
                if cut_anchor is None and record.held:
                    cut_anchor, cut_delay = now, 0
            if stop is not None and stop.is_set():
                killed = "stopped"
            elif cut_anchor is not None and now - cut_anchor >= cut_delay:
                killed = CUT
                if isinstance(cut, LineCut):
                    record.cut_at = now - cut_anchor
                elif HEADING in record.marks:
                    record.cut_at = now - record.marks[HEADING]
            elif now - start > timeout or now - last > stall:
                killed = HUNG
            if killed:
                proc.send_signal(signal.SIGKILL)
        if partial:
            record.take(partial.decode(errors="replace").replace("\r", ""), last)
        try:
            record.exit_status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            record.exit_status = proc.wait()
        if channel is not None:
            # The emulator has ended; what it sent before is all there.
            channel.drain(2.0)
            record.events = channel.events
            if channel.errors:
                record.qmp_problem = f"QMP answered: {channel.errors[0]}"
    finally:
        sel.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        with _running_lock:
            _running.discard(proc)
    record.ended_at = time.monotonic()
    record.seconds = record.ended_at - start
    if killed == "stopped":
        raise Stopped()
    record.end = killed or classify(record.events, record.panicked)
    return record
