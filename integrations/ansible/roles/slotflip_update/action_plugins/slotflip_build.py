# SPDX-License-Identifier: GPL-2.0-or-later
# Finds the build and slotflip-job on the control node and takes their
# digests, once for the whole rollout (the role runs it before the first
# batch). A relative path is taken from the folder ansible-playbook runs in,
# which is this process's own working directory: never from $PWD, which a
# CI job or a wrapper may have inherited from somewhere else, and never from
# the playbook's or the role's folder, where Ansible itself would look.
import hashlib
import os

from ansible.plugins.action import ActionBase

BLOCK = 1 << 20


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(BLOCK)
            if not block:
                return h.hexdigest()
            h.update(block)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("build", "job_source"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        build = self._task.args.get("build") or ""
        job = self._task.args.get("job_source") or ""
        here = os.getcwd()
        build_path = os.path.join(here, build) if build else ""
        job_path = os.path.join(here, job) if job else ""
        if not build or not os.path.isfile(build_path) or not os.access(build_path, os.X_OK):
            return dict(result, failed=True,
                        msg=f"slotflip_build ({build_path}) must name an executable file on the control node")
        if job_path and not os.path.isfile(job_path):
            return dict(result, failed=True,
                        msg=f"slotflip_job_source ({job_path}) must name slotflip-job on the control node")
        try:
            rollout = {
                "named": [build, job],
                "build": build_path,
                "sha256": digest(build_path),
                "job": job_path,
                "job_sha256": digest(job_path) if job_path else "",
            }
        except OSError as e:
            return dict(result, failed=True, msg=f"cannot read {e.filename}: {e.strerror}")
        return dict(result, changed=False, ansible_facts={"slotflip_rollout": rollout})
