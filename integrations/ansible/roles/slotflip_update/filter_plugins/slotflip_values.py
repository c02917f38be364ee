# SPDX-License-Identifier: GPL-2.0-or-later
"""slotflip_values: the NAME='VALUE' lines a look at a device printed (the
guard's status --script and the role's own values), as a dict; lines of
another form are left out, and a later line of a name wins. In Python, not
Jinja: a task refers to the values many times, each reference is worked out
again for every device, and a fleet's control node pays for each."""

import re

_LINE = re.compile(r"^([a-z0-9_]+)='(.*)'$")


def slotflip_values(lines):
    values = {}
    for line in lines or []:
        match = _LINE.match(line)
        if match:
            values[match.group(1)] = match.group(2)
    return values


class FilterModule:
    def filters(self):
        return {"slotflip_values": slotflip_values}
