# SPDX-License-Identifier: GPL-2.0-or-later
# Sends a file from the control node to the device through the connection's
# own transfer, and nothing else: no module runs on the device, so that it
# needs no Python. Over SSH the transfer method must be one the device's
# server can serve; a busybox device has neither sftp-server nor scp, and
# "piped" (dd on the device) is what it serves. The file lands with the
# device's default mode; the role checks its digest and sets its mode on the
# device before anything runs it.
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("src", "dest"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        self._connection.put_file(self._task.args["src"], self._task.args["dest"])
        return dict(result, changed=True)
