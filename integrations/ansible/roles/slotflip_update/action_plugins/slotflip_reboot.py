# SPDX-License-Identifier: GPL-2.0-or-later
# Starts the device's reboot, in one task whichever way it is made: METHOD
# "reboot" runs START on the device, as raw runs it (as it is: Ansible's
# wrapper would append to its trailing "&") (it prints the boot's
# identity and leaves the reboot detached); "command" runs COMMAND on the
# control node (the tests' simulated devices), as the command module would
# split it. Either way the result has rc, stdout_lines and stderr_lines, and
# fails on a non-zero status; a device that does not answer is unreachable.
import shlex
import subprocess

from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("method", "start", "command"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        if args["method"] == "command":
            try:
                done = subprocess.run(shlex.split(args["command"]), stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, check=False)
                rc, stdout, stderr = done.returncode, done.stdout, done.stderr
            except OSError as e:
                rc, stdout, stderr = 127, "", "%s\n" % e
        else:
            try:
                done = self._low_level_execute_command(args["start"], executable=False)
            except AnsibleConnectionFailure as e:
                return dict(result, unreachable=True, msg=str(e))
            rc, stdout, stderr = done["rc"], done.get("stdout", ""), done.get("stderr", "")
        return dict(result, changed=True, failed=rc != 0, rc=rc, stdout=stdout,
                    stdout_lines=stdout.splitlines(), stderr=stderr,
                    stderr_lines=stderr.splitlines(),
                    msg="" if rc == 0 else "exit status %d" % rc)
