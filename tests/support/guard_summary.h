// SPDX-License-Identifier: GPL-2.0-or-later
// The boot guard's state file in a boot directory, told as a line that
// names only what the guard acts on: which slot's present build is
// confirmed, each slot's trial record with its boot count (when it is about
// the build the slot holds now), and the last fallback. Inode numbers and times,
// which differ from one run to the next, stay out of it, so that a test or
// a sweep compares it with the line it expects:
//   "confirmed a; trial b 1; fallback done b to a"
//   "none" (no state file), "unreadable: ..." (a file the guard would ignore)
#pragma once

#include <string>

namespace support {

std::string guardSummary(const std::string& bootDir);

}  // namespace support
