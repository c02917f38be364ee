# SPDX-License-Identifier: GPL-2.0-or-later
# The rollout tests' connection to a simulated device (integrations/tests/
# device.sh): commands run chrooted into the device's root on this machine,
# and files are copied into it. A device whose root holds /run/network-down
# does not answer, as an SSH host whose network is gone: every command and
# copy fails as unreachable, which is how Ansible sees a lost device.
DOCUMENTATION = r"""
name: device
short_description: a simulated device of the slotflip rollout tests
description:
  - Runs commands chrooted into the device's root; unreachable while the
    root holds /run/network-down.
options:
  remote_addr:
    description: the device's root
    default: inventory_hostname
    vars:
      - name: ansible_host
"""

import os
import shutil
import subprocess

from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.connection import ConnectionBase


class Connection(ConnectionBase):
    transport = "device"
    has_pipelining = False

    def _connect(self):
        self._connected = True
        return self

    def _root(self):
        root = self.get_option("remote_addr")
        if os.path.lexists(os.path.join(root, "run/network-down")):
            raise AnsibleConnectionFailure(f"{root}: the device does not answer")
        return root

    def exec_command(self, cmd, in_data=None, sudoable=False):
        super().exec_command(cmd, in_data=in_data, sudoable=sudoable)
        done = subprocess.run(["chroot", self._root(), "/bin/sh", "-c", cmd],
                              input=in_data, capture_output=True, check=False)
        return done.returncode, done.stdout, done.stderr

    def put_file(self, in_path, out_path):
        super().put_file(in_path, out_path)
        shutil.copyfile(in_path, os.path.join(self._root(), out_path.lstrip("/")))

    def fetch_file(self, in_path, out_path):
        super().fetch_file(in_path, out_path)
        shutil.copyfile(os.path.join(self._root(), in_path.lstrip("/")), out_path)

    def close(self):
        self._connected = False
