# SPDX-License-Identifier: GPL-2.0-or-later
"""The boot test's host side: machine (what an architecture boots with),
disk (the root image and the control disk), boot (one boot, its console,
its QMP events and how it ended), scenario (what a scenario is and checks)
and runner (scenarios side by side, and the report)."""
