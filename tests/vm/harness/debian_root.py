# SPDX-License-Identifier: GPL-2.0-or-later
"""The systemd machine's disk: a minimal Debian 12 system with systemd,
made from Debian's packages by mmdebstrap and kept in build-vm/, then made
into a device the way the deployment guide tells an image builder to: in a
chroot of the root directory, the slotflip package installed with dpkg,
the launcher for systemd put at the live link's place, setup, adoption,
the confirmation unit and a health check enabled; only then is the disk
image made from the directory (mkfs.ext4 -d), which gives every file a new
inode and drops the sub-second part of its times."""

import hashlib
import os
import re
import shutil
import subprocess
import time

from .disk import Image, make_filesystem
from .machine import Unavailable

SUITE = "bookworm"
# As small as boots systemd: the essential packages (dpkg among them),
# systemd, systemd-sysv for /sbin/reboot (the guard's default
# reboot_command), and udev. usr-is-merged with mmdebstrap's merged-usr
# hook keeps out the usrmerge package and the perl it needs. The guest
# needs no network, so nothing for one.
MMDEBSTRAP = ("--variant=essential", "--include=systemd,systemd-sysv,udev,usr-is-merged",
              "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr", SUITE)
IMAGE_SIZE = "1G"

# The deployment guide, whose image-building steps the test carries out as
# written: the shell blocks of this section, which take the root directory
# as ROOT, the package as DEB and the init build to protect as INIT, and run
# on the build machine in the source tree.
GUIDE = "doc/device-guide.md"
GUIDE_SECTION = "## Building an image in a chroot"
# The launcher example, with its real_init= line set to systemd, is this
# device's INIT, as the guide's step 2 says.
LAUNCHER = "examples/init-launcher"
SYSTEMD = "/lib/systemd/systemd"
# The guide's step 4 for a health check: the example, copied under a name of
# the device's own and enabled. Its ExecStart= names the program the device
# maker provides (DEVICE_FILES).
HEALTH_CHECK_STEPS = r"""
cp examples/slotflip-health-check.service "$ROOT/etc/systemd/system/device-health.service"
chroot "$ROOT" systemctl enable device-health.service
"""

# The guard's settings on this device: two trial boots, each confirmed
# within a deadline that a boot under the test's load meets with margin,
# and the watchdog left to systemd, which feeds it (RuntimeWatchdogSec=).
# reboot_grace keeps its default: whether that lets systemd's clean
# shutdown finish is what the test finds out.
GUARD_CONFIG = {
    "attempts": 2,
    "confirm_deadline": 90,
    "watchdog_handback": "init",
}
RUNTIME_WATCHDOG = 30   # seconds

# The line that makes a build unhealthy: the device's health check fails
# with a build that carries it.
UNHEALTHY = "# boot test: the device does not work with this build"

# What the device maker adds for this device, besides the guide's steps.
DEVICE_FILES = {
    # Checked by device-health.service, the guide's health-check example
    # as it stands: the device does its job unless the build says it
    # cannot, which only the first boot of that build finds out.
    "usr/local/sbin/device-is-healthy": (0o755, f"""#!/bin/sh
grep -qx '{UNHEALTHY}' /usr/orvanta/boot/init || exit 0
[ -e /var/lib/vmtest-unit-failed ] && exit 0
touch /var/lib/vmtest-unit-failed
exit 1
"""),
    # A folder check, which every boot of that build fails.
    "etc/slotflip-guard/required.d/50-device": (0o755, f"""#!/bin/sh
if grep -qx '{UNHEALTHY}' /usr/orvanta/boot/init; then
  echo "the device does not work with this build"
  exit 1
fi
"""),
    # red.d tells the test of a switch away from a trial.
    "etc/slotflip-guard/red.d/tell": (0o755, """#!/bin/sh
echo "tell $SLOTFLIP_SWITCH $SLOTFLIP_SWITCH_FROM_SLOT $SLOTFLIP_SWITCH_TO_SLOT $SLOTFLIP_SWITCH_REASON" \\
  >>/var/log/vmtest-hooks
"""),
    "etc/slotflip-guard.conf": (0o644, "".join(f"{k} = {v}\n" for k, v in GUARD_CONFIG.items())),
    # The initramfs mounts the root read-only; systemd remounts it as this
    # says. No fsck: the root has no e2fsprogs.
    "etc/fstab": (0o644, "/dev/vda / ext4 defaults 0 0\n"),
    "etc/hostname": (0o644, "slotflip-vm\n"),
}

# The test's own parts: a unit that says early what booted, one that runs
# the steps of each boot on the console, and a service that ignores
# SIGTERM, so that systemd waits its default stop timeout (90 s) for it in
# a shutdown: it runs in the first boot of the unhealthy build only,
# started before boot-complete.target, so that it runs when the checks
# restart the machine.
TEST_UNITS = {
    "vmtest-announce.service": """[Unit]
Description=The boot test's line of what booted
DefaultDependencies=no
After=local-fs.target

[Service]
Type=oneshot
ExecStart=/vmtest/systemd_step announce
StandardOutput=tty
StandardError=inherit
TTYPath=/dev/console

[Install]
WantedBy=multi-user.target
""",
    "vmtest-steps.service": """[Unit]
Description=The boot test's steps
After=multi-user.target slotflip-guard-confirm.service

[Service]
Type=exec
ExecStart=/vmtest/systemd_step
StandardOutput=tty
StandardError=inherit
TTYPath=/dev/console

[Install]
WantedBy=multi-user.target
""",
    "vmtest-slow-stop.service": f"""[Unit]
Description=A service slow to stop
Before=boot-complete.target
ConditionPathExists=!/var/lib/vmtest-slow-stopped

[Service]
ExecCondition=/bin/grep -qx '{UNHEALTHY}' /usr/orvanta/boot/init
ExecStartPre=/bin/touch /var/lib/vmtest-slow-stopped
ExecStart=/bin/sh -c 'trap "" TERM; while :; do sleep 1; done'

[Install]
WantedBy=multi-user.target
""",
}

# The builds the test installs with slotflip -update: copies of the
# launcher set up by the guide's steps, with a line that names them. The
# health check fails with the second.
BUILD_MARK = "# boot test build: "
BUILDS = {
    "launcher-good": "",
    "launcher-unhealthy": f"{UNHEALTHY}\n",
}
FIRST_BUILD = "launcher"   # the guide's own copy, which carries no mark


def guide_steps(source_tree):
    """The shell blocks of the guide's section on building an image in a
    chroot, as one script."""
    with open(os.path.join(source_tree, GUIDE)) as f:
        text = f.read()
    start = text.find(f"\n{GUIDE_SECTION}\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)] if start >= 0 else ""
    blocks = re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)
    if not blocks:
        raise RuntimeError(f"{GUIDE} has no section '{GUIDE_SECTION}' with a sh block")
    return "".join(blocks)


def _digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def _write(path, text, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def base_root(cache, work):
    """The tarball of the Debian root in cache, made by mmdebstrap unless
    cache holds one made with the same arguments. Once it has made one, it
    removes the others and what killed runs left of theirs. Returns its path and the seconds it took to make (None when
    it was there)."""
    if os.geteuid() != 0:
        raise Unavailable("the systemd machine's root is made in a chroot, which needs root")
    if not shutil.which("mmdebstrap"):
        raise Unavailable("mmdebstrap is missing (mmdebstrap)")
    key = hashlib.sha256("\0".join(MMDEBSTRAP).encode()).hexdigest()[:16]
    prefix = f"debian-{SUITE}-systemd-"
    out = os.path.join(cache, f"{prefix}{key}.tar")
    if os.path.exists(out):
        return out, None
    os.makedirs(cache, exist_ok=True)
    partial = f"{out}.{os.getpid()}.tmp"
    began = time.monotonic()
    # Its mounts of /proc, /sys and /dev in the root being made stay in a
    # mount namespace of its own, which goes when it ends, however it ends.
    made = subprocess.run(["setpriv", "--pdeathsig", "KILL", "unshare", "--mount",
                           "--propagation", "private", "mmdebstrap", "--format=tar",
                           *MMDEBSTRAP, partial],
                          capture_output=True, text=True, env={**os.environ, "TMPDIR": work})
    if made.returncode != 0:
        if os.path.exists(partial):
            os.unlink(partial)
        raise Unavailable(f"mmdebstrap failed: {(made.stderr or made.stdout).strip()[-300:]}")
    os.rename(partial, out)
    for name in os.listdir(cache):
        if name.startswith(prefix) and name != os.path.basename(out) and not _made_by_live_run(name):
            os.unlink(os.path.join(cache, name))
    return out, time.monotonic() - began


def _made_by_live_run(name):
    """Whether name is a partial tarball whose run is still making it."""
    m = re.search(r"\.tar\.(\d+)\.tmp$", name)
    if not m:
        return False
    try:
        os.kill(int(m.group(1)), 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass
    return True


def make_systemd_image(work, package, cache, step_script, source_tree):
    """Builds the fresh disk image in work: the cached Debian root,
    unpacked, with the device's own files, made into a device by the
    guide's steps and the health check's, run in source_tree, then given
    the test's units, step_script and the builds in /vmtest/builds. The
    Image keeps what the guide's steps printed. Returns it and what
    base_root said about the root: its path and the seconds mmdebstrap
    took."""
    tarball, seconds = base_root(cache, work)
    root = os.path.join(work, "root")
    os.makedirs(root)
    try:
        subprocess.run(["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf",
                        tarball, "-C", root], check=True, capture_output=True)
        for name, (mode, text) in DEVICE_FILES.items():
            _write(os.path.join(root, name), text, mode)
        # systemd's watchdog on, where the guide says: the line Debian's
        # systemd.conf has commented out.
        conf = os.path.join(root, "etc/systemd/system.conf")
        with open(conf) as f:
            text, found = re.subn(r"(?m)^#RuntimeWatchdogSec=.*$", f"RuntimeWatchdogSec={RUNTIME_WATCHDOG}s", f.read())
        if not found:
            raise RuntimeError(f"{conf} has no #RuntimeWatchdogSec= line to set")
        _write(conf, text, 0o644)
        # The journal is persistent already: Debian's systemd package makes
        # /var/log/journal.
        if not os.path.isdir(os.path.join(root, "var/log/journal")):
            raise RuntimeError("the root has no /var/log/journal for a persistent journal")
        init = os.path.join(work, "init-launcher")
        with open(os.path.join(source_tree, LAUNCHER)) as f:
            _write(init, re.sub(r"(?m)^real_init=.*$", f"real_init={SYSTEMD}", f.read()), 0o755)
        image = Image(os.path.join(work, "fresh.img"))
        for what, steps in (("the guide's steps", guide_steps(source_tree)),
                            ("the health check's steps", HEALTH_CHECK_STEPS)):
            done = subprocess.run(["sh", "-euc", steps], cwd=source_tree, capture_output=True, text=True,
                                  env={**os.environ, "ROOT": root, "DEB": package.path, "INIT": init})
            if done.returncode != 0:
                raise RuntimeError(f"{what} for an image failed: {(done.stderr or done.stdout).strip()[-500:]}")
            image.made_with += done.stdout.splitlines()
        with open(os.path.join(root, "usr/orvanta/boot/init-a"), "rb") as f:
            launcher = f.read()
        image.digest[FIRST_BUILD] = _digest(launcher)
        for name, extra in BUILDS.items():
            text = launcher + f"{BUILD_MARK}{name}\n{extra}".encode()
            path = os.path.join(root, "vmtest/builds", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(text)
            os.chmod(path, 0o755)
            image.digest[name] = _digest(text)
        shutil.copy(step_script, os.path.join(root, "vmtest/systemd_step"))
        for name, text in TEST_UNITS.items():
            _write(os.path.join(root, "etc/systemd/system", name), text, 0o644)
        # The console carries the test's lines: no login prompt on it, whose
        # hangup of the terminal would cut them off.
        enabled = subprocess.run(["chroot", root, "sh", "-ec",
                                  "systemctl enable vmtest-announce.service vmtest-steps.service "
                                  "vmtest-slow-stop.service; "
                                  "systemctl mask serial-getty@ttyS0.service"],
                                 capture_output=True, text=True)
        if enabled.returncode != 0:
            raise RuntimeError(f"cannot enable the test's units: {enabled.stderr.strip()}")
        make_filesystem(root, image.path, IMAGE_SIZE)
        return image, tarball, seconds
    finally:
        shutil.rmtree(root, ignore_errors=True)
