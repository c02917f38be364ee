# SPDX-License-Identifier: GPL-2.0-or-later
# Readies the device for the install and sends it its files, in one task:
# the staging folder made private (the command PREPARE, run as raw runs it:
# as it is, no shell wrapped around it), then each of FILES through the
# connection's own transfer, and nothing else: no module runs on the
# device, so that it needs no Python. Over SSH
# the transfer method must be one the device's server can serve; a busybox
# device has neither sftp-server nor scp, and "piped" (dd on the device) is
# what it serves. A file lands with the device's default mode; the role
# checks its digest and sets its mode on the device before anything runs it.
# One task where it would take three, since each task costs the control node
# a process per device. What failed says which step it was: a command that
# refused ("step", its output), or a device that stopped answering
# (unreachable, its message "STEP: why").
from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("prepare", "prepare_step", "files"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        step = args["prepare_step"]
        try:
            done = self._low_level_execute_command(args["prepare"], executable=False)
            if done["rc"] != 0:
                stdout, stderr = done.get("stdout", ""), done.get("stderr", "")
                return dict(result, failed=True, step=step, rc=done["rc"], stdout=stdout,
                            stdout_lines=stdout.splitlines(), stderr=stderr,
                            stderr_lines=stderr.splitlines(),
                            msg="%s ended with exit status %d" % (step, done["rc"]))
            for f in args["files"]:
                step = f["step"]
                self._connection.put_file(f["src"], f["dest"])
        except AnsibleConnectionFailure as e:
            return dict(result, unreachable=True, step=step, msg="%s: %s" % (step, e))
        return dict(result, changed=True)
