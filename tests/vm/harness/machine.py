# SPDX-License-Identifier: GPL-2.0-or-later
"""The emulated machines the boot test can run: the one place that knows an
architecture's emulator, kernel, initramfs, console, disk bus, watchdog and
machine options. Scenarios never see any of it; they boot "the machine"."""

import glob
import os
import re
import shutil
import subprocess
import threading
from dataclasses import dataclass, replace

HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


MEMORY_MIB = 512  # every machine's memory


class Unavailable(Exception):
    """Something the machine needs is missing on this host; the message says
    what and which Debian package brings it."""


@dataclass(frozen=True)
class Machine:
    name: str
    arch: str                  # Debian's name of its processor architecture
    emulator: str
    kernel: str
    initrd: str | None
    console: str               # the guest's console device, without /dev/
    options: tuple             # accelerator, board and processor
    busybox: str | None        # a static busybox the guest's processor runs
    disk_interface: str = "virtio"
    root: str = "/dev/vda"     # the first disk, as the guest's kernel names it
    memory_mib: int = MEMORY_MIB
    watchdog_device: str | None = None
    # The guest's driver for the watchdog, in load order; the guest has no
    # module tree of its own, so the disk image carries these files. None
    # are needed when the machine's initramfs loads the driver itself.
    watchdog_modules: tuple = ()
    initrd_loads_watchdog: bool = False
    # What runs the machine's programs on this host (its busybox lists its
    # applets when the image is made): nothing for the host's own
    # architecture, qemu-user for another.
    runner: tuple = ()
    # What its root holds: the test's busybox root (harness/disk.py), or a
    # Debian system with systemd (harness/debian_root.py).
    system: str = "busybox"

    def command(self, *, disk, control, qmp, cmdline, watchdog, write_limit, initrd=None,
                write_iops=None):
        """The emulator's command line for one boot. The second disk is the
        control disk, read-only to the guest. -no-reboot turns every reset
        the guest asks for into the end of the process, so that the test
        starts the next boot as the device's next power-on. initrd replaces
        the machine's own initramfs; write_iops limits the disk's write
        requests per second."""
        cmd = [self.emulator, *self.options,
               "-m", str(self.memory_mib), "-smp", "1",
               "-nodefaults", "-display", "none", "-monitor", "none",
               "-no-reboot", "-serial", "stdio",
               "-qmp", f"unix:{qmp},server=on,wait=off",
               "-kernel", self.kernel]
        if initrd or self.initrd:
            cmd += ["-initrd", initrd or self.initrd]
        # The write limit gives a large copy and its flush the seconds a
        # device's flash would take, so that cuts can fall inside them; a
        # limit on requests does the same for a few small synced writes.
        throttle = f"throttling.bps-write={write_limit}"
        if write_iops:
            throttle += f",throttling.iops-write={write_iops}"
        cmd += ["-append", f"console={self.console},115200 root={self.root} {cmdline}",
                "-drive", f"file={disk},if={self.disk_interface},format=raw,{throttle}",
                "-drive", f"file={control},if={self.disk_interface},format=raw,readonly=on"]
        if watchdog:
            if not self.watchdog_device:
                raise Unavailable(f"the {self.name} machine has no watchdog")
            cmd += ["-device", self.watchdog_device, "-action", "watchdog=reset"]
        return cmd


def static_elf(path):
    """Whether the ELF file at path has no program interpreter, that is,
    runs without a C library on the guest."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] != b"\x7fELF":
                return False
            wide = head[4] == 2
            order = "little" if head[5] == 1 else "big"
            num = lambda b: int.from_bytes(b, order)
            if wide:
                phoff, phentsize, phnum = num(head[32:40]), num(head[54:56]), num(head[56:58])
            else:
                phoff, phentsize, phnum = num(head[28:32]), num(head[42:44]), num(head[44:46])
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    PT_INTERP = 3
    return all(num(table[i * phentsize:i * phentsize + 4]) != PT_INTERP for i in range(phnum))


def _need_program(name, package):
    path = shutil.which(name)
    if not path:
        raise Unavailable(f"{name} is missing ({package})")
    return path


def _static_busybox(candidates, package):
    for b in candidates:
        if b and os.access(b, os.X_OK) and static_elf(b):
            return b
    raise Unavailable(f"no statically linked busybox ({package})")


def _version_key(path):
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", path)]


def _watchdog_modules(directory):
    """The i6300esb driver from directory, after the watchdog core when the
    kernel has that as a module too; none when the driver is not there."""
    if not directory:
        return ()
    core, driver = (os.path.join(directory, f"{m}.ko") for m in ("watchdog", "i6300esb"))
    if not os.path.isfile(driver):
        return ()
    return (core, driver) if os.path.isfile(core) else (driver,)


def _pc(kernel, initrd, modules):
    """An x86-64 PC booting Debian's newest kernel in /boot with its
    initramfs, unless given by path; its watchdog driver comes from modules,
    by default the kernel's own module tree."""
    emulator = _need_program("qemu-system-x86_64", "qemu-system-x86")
    if kernel is None:
        for k in sorted(glob.glob("/boot/vmlinuz-*"), key=_version_key):
            i = "/boot/initrd.img-" + k[len("/boot/vmlinuz-"):]
            if os.access(k, os.R_OK) and os.access(i, os.R_OK):
                kernel, initrd = k, initrd or i
        if kernel is None:
            raise Unavailable("no readable /boot/vmlinuz-* with its initrd.img (linux-image-amd64)")
    for path in (kernel, initrd):
        if path and not os.access(path, os.R_OK):
            raise Unavailable(f"cannot read {path}")
    if modules is None:
        version = os.path.basename(kernel).removeprefix("vmlinuz-")
        modules = f"/lib/modules/{version}/kernel/drivers/watchdog"
    wd = _watchdog_modules(modules)
    return Machine(
        name="amd64", arch="amd64", emulator=emulator, kernel=kernel, initrd=initrd,
        console="ttyS0", options=("-accel", "tcg"), busybox=None,
        watchdog_device="i6300esb" if wd else None, watchdog_modules=wd)


def amd64(kernel=None, initrd=None, busybox=None, modules=None, work=None, cache=None):
    """An x86-64 PC (_pc) whose root is the test's, with a static busybox."""
    return replace(_pc(kernel, initrd, modules), busybox=_static_busybox(
        [busybox, "/bin/busybox", "/usr/bin/busybox"], "busybox-static"))


def systemd(kernel=None, initrd=None, busybox=None, modules=None, work=None, cache=None):
    """The x86-64 PC (_pc) of a Debian 12 device with systemd. It boots
    Debian's initramfs, as a Debian device does, made again in cache to load
    the i6300esb watchdog driver (initramfs_loading), since the guard arms
    the watchdog before the root's udev could load it; an initramfs given
    by path must load it too."""
    pc = _pc(kernel, initrd, modules)
    if initrd is None:
        initrd = initramfs_loading("i6300esb", pc, cache, work)
    return replace(pc, name="systemd", initrd=initrd, watchdog_device="i6300esb",
                   watchdog_modules=(), initrd_loads_watchdog=True, system="systemd")


def _script(name, *args):
    """Runs one of the machine scripts beside the harness; raises
    Unavailable with what it said when it fails."""
    done = subprocess.run([os.path.join(HERE, name), *args], capture_output=True, text=True)
    if done.returncode != 0:
        said = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        raise Unavailable(f"tests/vm/{name} {' '.join(args)}: {said}")
    return done.stdout


def arm64(kernel=None, initrd=None, busybox=None, modules=None, work=None, cache=None):
    """A 64-bit ARM board (qemu's virt) with a Cortex-A57, the baseline
    ARMv8.0 core. By default it boots Debian 12's arm64 kernel, unpacked
    from its package (tests/vm/arm64-kernel), through a minimal initramfs
    made in work from that kernel's modules (tests/vm/make-initramfs: the
    kernel cannot reach a virtio disk without them), and its root holds
    busybox-static:arm64 (tests/vm/fetch-deb). The initramfs loads the
    i6300esb watchdog driver; a kernel given by path takes its watchdog
    driver from modules."""
    emulator = _need_program("qemu-system-aarch64", "qemu-system-arm")
    runner = (_need_program("qemu-aarch64", "qemu-user"),)
    facts = {}
    if kernel is None:
        facts = dict(line.split("=", 1) for line in _script("arm64-kernel").split())
        kernel, modules = facts["kernel"], modules or facts["modules"]
    own_initrd = initrd is None and bool(facts)
    if own_initrd:
        if not (shutil.which("cpio") and (shutil.which("zstd") or shutil.which("gzip"))):
            raise Unavailable("cpio or zstd is missing, which the minimal initramfs needs")
        initrd = os.path.join(work, "arm64-initramfs.img")
        _script("make-initramfs", "arm64", facts["modules"], initrd)
    if busybox is None:
        busybox = os.path.join(_script("fetch-deb", "busybox-static:arm64").strip(), "bin/busybox")
    for what, path in (("kernel", kernel), ("busybox", busybox), ("initramfs", initrd)):
        if not path or not os.access(path, os.R_OK):
            raise Unavailable(f"cannot read the arm64 {what} {path or ''}".rstrip())
    wd = () if own_initrd else _watchdog_modules(modules)
    return Machine(
        name="arm64", arch="arm64", emulator=emulator, kernel=kernel, initrd=initrd,
        console="ttyAMA0", options=("-M", "virt", "-accel", "tcg", "-cpu", "cortex-a57"),
        busybox=_static_busybox([busybox], "busybox-static:arm64"),
        watchdog_device="i6300esb" if own_initrd or wd else None, watchdog_modules=wd,
        initrd_loads_watchdog=own_initrd, runner=runner)


MACHINES = {"amd64": amd64, "arm64": arm64, "systemd": systemd}


def minimal_initramfs(machine, work):
    """The smallest initramfs for the machine's kernel, which only mounts
    the root and runs init= (tests/vm/make-initramfs), made in work; the
    arm64 machine boots one of its own already. Returns its path; raises
    Unavailable when the kernel's modules are not on this host."""
    if machine.initrd_loads_watchdog:
        return machine.initrd
    version = os.path.basename(machine.kernel).removeprefix("vmlinuz-")
    modules = f"/lib/modules/{version}"
    if not os.path.isfile(f"{modules}/modules.dep"):
        raise Unavailable(f"no {modules} to make a minimal initramfs for {machine.kernel}")
    out = os.path.join(work, f"{machine.name}-minimal-initramfs.img")
    _script("make-initramfs", machine.arch, modules, out)
    return out


def _newest(paths):
    newest = 0.0
    for path in paths:
        for root, _, files in os.walk(path) if os.path.isdir(path) else [("", [], [path])]:
            for name in files:
                try:
                    newest = max(newest, os.stat(os.path.join(root, name)).st_mtime)
                except OSError:
                    pass
    return newest


# One initramfs made at a time: two machines of a run can ask for the same
# one, and the second then finds it made.
_making_initramfs = threading.Lock()


def initramfs_loading(module, machine, out_dir, work):
    """Debian's initramfs for the machine's kernel, made the way the README
    tells a device maker to load a driver before the guard runs: a copy of
    /etc/initramfs-tools with module added to its modules file, given to
    mkinitramfs. The host's /etc and /boot stay as they are. The result is
    kept in out_dir and made again when what it is made from is newer.
    Returns its path; raises Unavailable when this host cannot make one for
    the machine's kernel."""
    with _making_initramfs:
        return _initramfs_loading(module, machine, out_dir, work)


def _initramfs_loading(module, machine, out_dir, work):
    version = os.path.basename(machine.kernel).removeprefix("vmlinuz-")
    modules = f"/lib/modules/{version}"
    config = "/etc/initramfs-tools"
    if not os.path.isfile(f"{modules}/modules.dep") or not os.path.isdir(config):
        raise Unavailable(f"no {modules} and {config} to make an initramfs for {machine.kernel} "
                          "that loads the watchdog driver")
    mkinitramfs = _need_program("mkinitramfs", "initramfs-tools")
    out = os.path.join(out_dir, f"initrd.img-{version}-{module}")
    if os.path.exists(out) and os.stat(out).st_mtime > _newest([f"{modules}/modules.dep", config]
                                                               + ([machine.initrd] if machine.initrd else [])):
        return out
    copy = os.path.join(work, "initramfs-tools")
    shutil.copytree(config, copy, symlinks=True)
    with open(os.path.join(copy, "modules"), "a") as f:
        f.write(f"{module}\n")
    partial = f"{out}.{os.getpid()}.tmp"
    made = subprocess.run(["setpriv", "--pdeathsig", "KILL", mkinitramfs, "-d", copy,
                           "-o", partial, version], capture_output=True, text=True,
                          env={**os.environ, "TMPDIR": work})
    if made.returncode != 0:
        if os.path.exists(partial):
            os.unlink(partial)
        raise Unavailable(f"mkinitramfs failed: {(made.stderr or made.stdout).strip()[-300:]}")
    os.rename(partial, out)
    return out
