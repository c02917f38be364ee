// SPDX-License-Identifier: GPL-2.0-or-later
// Which boot this is, for a fleet tool that must tell a device that
// restarted from one that did not: the kernel's boot ID, which a container
// or PID namespace shares with its host, joined with a random ID that the
// guard hands to the init in its environment at every boot. Nothing is
// written: the kernel keeps the ID readable in /proc/1/environ.
#pragma once

#include <string>
#include <vector>

// "SLOTFLIP_GUARD_BOOT_ID=" and this boot's random ID (32 hexadecimal
// digits), made at the first call and the same at every call after it.
// Allocates nothing and never fails, so that process 1 can make it before
// anything else and its last resort hand it on from a signal handler: when
// the kernel has no random bytes yet, the clock stands in for them.
const char* bootIdAssignment() noexcept;

// ENV with this boot's ID set in place of any earlier one.
std::vector<std::string> environmentWithBootId(std::vector<std::string> env);

// "KERNEL_BOOT_ID/GUARD_BOOT_ID"; either part alone when the other cannot be
// read (a boot that did not start through the guard has only the kernel's),
// empty when neither can.
std::string bootIdentity();
