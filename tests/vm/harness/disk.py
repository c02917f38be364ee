# SPDX-License-Identifier: GPL-2.0-or-later
"""The machine's two disks: the root file system every scenario starts from
(busybox, the slotflip package of the machine's architecture with the boot
guard's settings, the guest's step runner and shell-script init builds, on
ext4), and the control disk, a few KiB of text that carries one boot's
steps to the guest."""

import base64
import hashlib
import os
import shutil
import subprocess
from dataclasses import dataclass, field

from . import package as packagemod

CONTROL_SIZE = 64 << 10    # the disk; smaller ones make the kernel's partition scan complain
CONTROL_TEXT = 4096        # what the guest reads of it
CONTROL_MAGIC = "slotflip-vm-steps"
IMAGE_SIZE = "512M"


def write_control(path, steps):
    """Writes the control disk: the magic line, then one step per line, then
    zeros to its full size. The guest reads its start at every boot."""
    for s in steps:
        if "\n" in s or "\0" in s or not s:
            raise ValueError(f"a step is one non-empty line: {s!r}")
    data = "".join(f"{line}\n" for line in [CONTROL_MAGIC, *steps]).encode()
    if len(data) > CONTROL_TEXT:
        raise ValueError(f"the steps take {len(data)} bytes, the guest reads {CONTROL_TEXT}")
    with open(path, "wb") as f:
        f.write(data.ljust(CONTROL_SIZE, b"\0"))


# The kinds of init build: one that boots and runs the steps, one whose
# -version fails, one that passes its trial but exits as process 1, one that
# hangs as process 1, and one that comes up but never runs the steps, so
# never confirms; asked to reboot (SIGTERM, what busybox's reboot sends
# process 1), it reboots cleanly, as an init does.
GOOD, FAILS_TRIAL, DIES_AS_INIT = "good", "fails-trial", "dies-as-init"
HANGS, NEVER_CONFIRMS = "hangs", "never-confirms"


@dataclass(frozen=True)
class Build:
    name: str
    kind: str
    mib: int = 0   # pads the build to about that size


# The builds in /vmtest/builds. The two large ones take a second over their
# -version, like a real init's self-test, which leaves the power cuts a
# window between the copy and the switch.
BUILDS = (
    Build("v1", GOOD), Build("v2", GOOD), Build("v3", FAILS_TRIAL), Build("v4", DIES_AS_INIT),
    Build("v5", HANGS), Build("v6", NEVER_CONFIRMS), Build("v7", DIES_AS_INIT), Build("v8", GOOD),
    Build("big1", GOOD, 40), Build("big2", GOOD, 32),
)

# The guard's settings, sized for a machine whose init confirms a second
# or two after it starts: a trial that has not confirmed 15 seconds after
# the guard started it is restarted, a watchdog (where the machine has one)
# resets a hung trial after 10 seconds, before that deadline, and a panic
# restarts the machine after 1.
GUARD_CONFIG = {
    "attempts": 3,
    "confirm_deadline": 15,
    "watchdog_timeout": 10,
    "panic_reboot": 1,
    "reboot_command": "/bin/reboot",
    "reboot_grace": 2,
}


def init_script(build):
    """The text of an init build: it announces itself as "@@ BOOT" with the
    process ID it runs as, the path it was started as, what the boot guard
    said it started (empty without the guard) and the live link."""
    name = build.name
    check = "/bin/busybox sleep 1; " if build.mib else ""
    lines = ["#!/bin/busybox sh", f"# init build {name} of the slotflip boot test"]
    if build.kind == FAILS_TRIAL:
        lines.append(f'if [ "$1" = -version ]; then echo "init {name}: self-test failed"; exit 1; fi')
    else:
        lines.append(f'if [ "$1" = -version ]; then {check}echo "init {name}"; exit 0; fi')
    lines.append(f'echo "@@ BOOT build={name} pid=$$ as=$0 guard=${{SLOTFLIP_GUARD_BOOT%% *}} '
                 f'link=$(/bin/busybox readlink /usr/orvanta/boot/init)"')
    if build.kind == DIES_AS_INIT:
        lines += [f'echo "init {name}: cannot start"', "exit 1"]
    elif build.kind == HANGS:
        lines += [f'echo "init {name}: waiting for something that never comes"',
                  "while :; do /bin/busybox sleep 60; done"]
    elif build.kind == NEVER_CONFIRMS:
        lines += ["trap 'echo \"@@ TERM\"; /bin/busybox sync; /bin/busybox reboot -f' TERM",
                  f'echo "init {name}: up, but the device does not work"',
                  "while :; do /bin/busybox sleep 1; done"]
    else:
        lines.append("exec /bin/busybox sh /vmtest/guest_step")
    text = "".join(f"{line}\n" for line in lines).encode()
    if build.mib:
        # Comments the shell never reaches, to give the copy something to do.
        pad = base64.encodebytes(os.urandom(build.mib * 786432))
        text += b"".join(b"#" + line + b"\n" for line in pad.splitlines())
    return text


# Started by busybox init (the stock init the launcher starts): says whether
# busybox is process 1, and which init the kernel was told to start.
BUSYBOX_RCS = """#!/bin/busybox sh
pid=none
[ "$(/bin/busybox readlink /proc/1/exe)" = /bin/busybox ] && pid=1
as=
for arg in $(/bin/busybox cat /proc/cmdline); do
  case $arg in init=*) as=${arg#init=} ;; esac
done
echo "@@ BOOT build=busybox-init pid=$pid as=$as link=$(/bin/busybox readlink /usr/orvanta/boot/init)"
exec /bin/busybox sh /vmtest/guest_step
"""


# The rescue program of the guard's scenarios that leave no build to boot,
# at /vmtest/rescue: it announces itself as the builds do, shows what the
# guard told it, and carries out the boot's steps as process 1, so that an
# operator's work from the rescue is a boot's steps; the step exit ends it,
# which panics the kernel, and become: starts the example rescue in its
# place.
RESCUE = """#!/bin/busybox sh
echo "@@ BOOT build=rescue pid=$$ as=$0 guard=${SLOTFLIP_GUARD_BOOT%% *} link=$(/bin/busybox readlink /usr/orvanta/boot/init)"
echo "@@ RESCUE reason=$SLOTFLIP_RESCUE_REASON"
echo "@@ RESCUE link=$SLOTFLIP_RESCUE_LINK"
echo "@@ RESCUE a=$SLOTFLIP_RESCUE_SLOT_A"
echo "@@ RESCUE b=$SLOTFLIP_RESCUE_SLOT_B"
printf '%s\\n' "$SLOTFLIP_RESCUE_HISTORY" | /bin/busybox sed -n 's/^./@@ RESCUE history &/p'
exec /bin/busybox sh /vmtest/guest_step
"""


@dataclass
class Image:
    path: str
    digest: dict = field(default_factory=dict)   # build -> first 16 hex digits of its SHA-256
    padding: dict = field(default_factory=dict)  # build -> MiB of padding
    launcher: bool = False
    rescue_example: bool = False   # examples/rescue/slotflip-rescue at /vmtest/slotflip-rescue
    made_with: list = field(default_factory=list)  # what the commands that made its root printed
    guards: dict = field(default_factory=dict)   # candidate guard -> its whole SHA-256


def _write(path, data, mode=0o755):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def candidate_guards(root, image, busybox, faulty):
    """The candidate guards in /vmtest/guards, for the guard's own upgrade:
      good, unconfirmed, cut   the package's guard with a line of its own
                               after its end, which the kernel never loads
      panics                   busybox: started by a name that is no applet,
                               it ends at once, and with process 1 the kernel
      unstartable              the package's guard with its program headers'
                               size zeroed: a program for this machine by its
                               ELF header, which the kernel refuses to start
      hangs                    faulty_guard (tests/support/faulty_guard.cc),
                               which waits for ever before it looks at
                               anything; only where one is built for the
                               machine (faulty None: none)"""
    os.makedirs(f"{root}/vmtest/guards")
    with open(f"{root}/usr/lib/slotflip/slotflip-guard", "rb") as f:
        shipped = f.read()
    guards = {name: shipped + f"\n# candidate {name}\n".encode()
              for name in ("good", "unconfirmed", "cut")}
    with open(busybox, "rb") as f:
        guards["panics"] = f.read()
    guards["unstartable"] = shipped[:54] + b"\0\0" + shipped[56:]
    if faulty:
        with open(faulty, "rb") as f:
            guards["hangs"] = f.read() + b"\nfault=observing:hang\n"
    for name, data in guards.items():
        _write(f"{root}/vmtest/guards/{name}", data)
        image.guards[name] = hashlib.sha256(data).hexdigest()


def make_image(work, machine, package, guest_step, make_device_root, launcher=None,
               rescue_example=None, faulty=None):
    """Builds the fresh root image in work: a device root laid out by the
    build's make_device_root, as every suite's device root is, with the
    slotflip package unpacked (harness/package.py) and the boot guard's
    settings, the plain init v1 at the live link's place, every build in
    /vmtest/builds, busybox init as /sbin/init, the test's rescue program
    and the example rescue in /vmtest, the machine's watchdog driver in
    /vmtest/modules, and candidate guards in /vmtest/guards (faulty: the
    machine's faulty_guard, or None)."""
    root = os.path.join(work, "root")
    laid_out = subprocess.run([make_device_root, root, "--own-programs"],
                              capture_output=True, text=True)
    if laid_out.returncode != 0:
        raise RuntimeError(f"make_device_root failed: {laid_out.stderr.strip()}")
    for d in ("etc/init.d", "vmtest/builds", "vmtest/modules"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(machine.busybox, f"{root}/bin/busybox")
    # A busybox of another architecture lists its applets through the
    # machine's user-mode emulator.
    applets = subprocess.run([*machine.runner, machine.busybox, "--list"], capture_output=True,
                             text=True, check=True).stdout.split()
    for applet in applets:
        if applet not in ("busybox", "init", "linuxrc"):
            os.symlink("busybox", f"{root}/bin/{applet}")
    # A stock init that does not answer -version: busybox's, as /sbin/init,
    # for the launcher to start. When the initramfs cannot run the init=
    # path it falls back to /sbin/init, and this one announces itself as
    # itself, so the fallback cannot pass for a slot's build.
    os.symlink("/bin/busybox", f"{root}/sbin/init")
    _write(f"{root}/etc/inittab", "::sysinit:/etc/init.d/rcS\n", 0o644)
    _write(f"{root}/etc/init.d/rcS", BUSYBOX_RCS)
    packagemod.install(package, root)
    # The guard ignores settings that others than root may write.
    _write(f"{root}/etc/slotflip-guard.conf",
           "".join(f"{k} = {v}\n" for k, v in GUARD_CONFIG.items()), 0o644)
    shutil.copy(guest_step, f"{root}/vmtest/guest_step")
    _write(f"{root}/vmtest/rescue", RESCUE)
    for n, module in enumerate(machine.watchdog_modules, 1):
        shutil.copy(module, f"{root}/vmtest/modules/{n}-{os.path.basename(module)}")

    image = Image(os.path.join(work, "fresh.img"))
    for build in BUILDS:
        text = init_script(build)
        _write(f"{root}/vmtest/builds/{build.name}", text)
        image.digest[build.name] = hashlib.sha256(text).hexdigest()[:16]
        image.padding[build.name] = build.mib
    shutil.copy(f"{root}/vmtest/builds/v1", f"{root}/usr/orvanta/boot/init")
    candidate_guards(root, image, machine.busybox, faulty)
    if launcher:
        shutil.copy(launcher, f"{root}/vmtest/builds/launcher")
        with open(launcher, "rb") as f:
            image.digest["launcher"] = hashlib.sha256(f.read()).hexdigest()[:16]
        image.launcher = True
    if rescue_example:
        shutil.copy(rescue_example, f"{root}/vmtest/slotflip-rescue")
        image.rescue_example = True

    make_filesystem(root, image.path, IMAGE_SIZE)
    return image


def make_filesystem(root, path, size):
    """The ext4 image at path, of size, holding a copy of the directory
    root, which is removed."""
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "slotflip-vm", "-d", root,
                           path, size], capture_output=True, text=True)
    shutil.rmtree(root)
    if made.returncode != 0:
        raise RuntimeError(f"mkfs.ext4 -d failed: {made.stderr.strip()}")


def copy_image(source, target):
    """A scenario's own copy of a disk, as sparse as the original."""
    subprocess.run(["cp", "--sparse=always", source, target], check=True)
