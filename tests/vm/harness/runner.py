# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs scenarios side by side, up to a number of machines at once, and
prints the report: what each scenario adds, the table of scenarios with
their boots, the problems, the time, and the closing count."""

import concurrent.futures

from . import boot as bootmod
from .scenario import GUARD


def run_all(scenarios, jobs, stop):
    """Each scenario runs in a thread of its own and uses one machine at a
    time, so jobs threads mean at most jobs machines. Scenarios start in the
    order given; put the long ones first. stop is set when the run is
    stopped."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(s.execute) for s in scenarios]
        try:
            pending = set(futures)
            while pending:
                _, pending = concurrent.futures.wait(pending, timeout=1)
        except BaseException:
            stop.set()
            bootmod.kill_all()
            raise
    for f in futures:
        f.result()


def report(scenarios, *, jobs, seconds, load_before, load_after, skipped_machines=()):
    """Prints the report; returns how many scenarios failed. The scenarios
    of each machine make a table of their own, with the machine's boot
    times; skipped_machines are (name, why) of machines that could not run."""
    lines = []
    order = sorted(scenarios, key=lambda s: (s.machine, s.number))
    for s in order:
        extra = s.report()
        if extra:
            lines += ["", f"[{s.machine}] " + extra[0], *extra[1:]]
    guarded = [s for s in order if s.init == GUARD and s.boots]
    if guarded:
        lines += ["", f"Boots through the guard (init={GUARD}): what booted, "
                      "and the guard's kernel log lines"]
        for s in guarded:
            lines.append(f"{s.number:<2} {s.title} on {s.machine} ({len(s.boots)} boots)")
            for b in s.boots:
                lines.append(f"     {b.number:<3} {b.describe():<42} {' / '.join(b.guard_lines()) or '-'}")
    row = "{:<2} {:<36} {:<5} {:>4}  {:<7} {}"
    for machine in sorted({s.machine for s in scenarios}):
        mine = [s for s in order if s.machine == machine]
        lines += ["", f"Machine {machine}:",
                  row.format("", "scenario", "boots", "s", "result", "what booted each time")]
        for s in mine:
            what = s.summary or "; ".join(b.describe() for b in s.boots)
            lines.append(row.format(s.number, s.title, len(s.boots), round(sum(b.seconds for b in s.boots)),
                                    s.result, what))
        boots = [b for s in mine for b in s.boots]
        if boots:
            each = [b.seconds for b in boots]
            cuts = sum(1 for b in boots if b.end == bootmod.CUT)
            lines.append(f"{machine}: {len(boots)} boots, {cuts} power cuts, {sum(each):.0f} s of "
                         f"boots; a boot took {sum(each) / len(each):.1f} s on average "
                         f"({min(each):.0f} to {max(each):.0f} s)")
    for s in order:
        if s.problems:
            lines.append(f"scenario {s.number} ({s.title}) on {s.machine} failed:")
            lines += [f"    {p.splitlines()[0]}" for p in s.problems]
        if s.skipped:
            lines.append(f"SKIPPED: scenario {s.number} ({s.title}) on {s.machine}, {s.skipped}")
    for name, why in skipped_machines:
        lines.append(f"SKIPPED: the {name} machine, {why}")
    boots = [b for s in scenarios for b in s.boots]
    lines.append(f"{len(boots)} boots in {seconds:.0f} s with up to {jobs} "
                 f"machine{'s' if jobs > 1 else ''} at once")
    lines.append(f"load average {load_before} at the start, {load_after} at the end")
    passed = sum(1 for s in scenarios if s.result == "passed")
    failed = sum(1 for s in scenarios if s.result == "FAILED")
    skipped = sum(1 for s in scenarios if s.result == "SKIPPED")
    lines.append(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    print("\n".join(lines), flush=True)
    return failed


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
