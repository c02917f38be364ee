# SPDX-License-Identifier: GPL-2.0-or-later
"""The slotflip package that a machine's root gets, installed the way dpkg
installs it on a device, in its two halves: the files are unpacked into the
image on the host (dpkg-deb -x, what dpkg's unpack does), and the
maintainer script that configures it is placed where dpkg keeps it, for the
guest to run ("postinst configure") at its first boot, on the machine's own
kernel, as dpkg's configure would on the device."""

import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

from .machine import static_elf

# The programs a machine boots through; the image is useless without them.
# The guard the kernel starts, /usr/sbin/slotflip-guard, is no file of the
# package: its postinst puts a copy of the shipped one there.
PROGRAMS = ("usr/sbin/slotflip", "usr/lib/slotflip/slotflip-guard")
# Where dpkg keeps the package's maintainer scripts, and so where the
# guest finds the one it runs.
POSTINST = "var/lib/dpkg/info/slotflip.postinst"


class BadPackage(Exception):
    """The package cannot make a root: the message says why."""


@dataclass(frozen=True)
class Package:
    path: str
    version: str
    architecture: str
    files: tuple       # the regular files it installs, relative to /

    def describe(self):
        return f"{os.path.basename(self.path)} ({len(self.files)} files)"


def _deb(*args):
    done = subprocess.run(["dpkg-deb", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise BadPackage(f"dpkg-deb {args[0]} failed: {done.stderr.strip()}")
    return done.stdout


def read(path):
    """The package at path, with what it installs; BadPackage when it lacks
    a program the machine boots through or a postinst."""
    name, version, arch = _deb("--show", "--showformat=${Package}\\n${Version}\\n${Architecture}",
                               path).split("\n")[:3]
    if name != "slotflip":
        raise BadPackage(f"{path} is the package {name}, not slotflip")
    files = tuple(sorted(line.split()[5].removeprefix("./") for line in _deb("--contents", path).splitlines()
                         if line.startswith("-")))
    for program in PROGRAMS:
        if program not in files:
            raise BadPackage(f"{path} does not install /{program}")
    if "postinst" not in _deb("--info", path):
        raise BadPackage(f"{path} has no postinst")
    return Package(path=path, version=version, architecture=arch, files=files)


def install(package, root):
    """Unpacks the package into root and puts its postinst where dpkg keeps
    it. The programs must run without a C library, since the root has
    none."""
    _deb("-x", package.path, root)
    for program in PROGRAMS:
        path = os.path.join(root, program)
        if not os.access(path, os.X_OK):
            raise BadPackage(f"/{program} from {package.path} is not executable")
        if not static_elf(path):
            raise BadPackage(f"/{program} from {package.path} is linked dynamically; "
                             "the machine has no C library")
    with tempfile.TemporaryDirectory() as control:
        _deb("-e", package.path, control)
        target = os.path.join(root, POSTINST)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.move(os.path.join(control, "postinst"), target)
        os.chmod(target, 0o755)
