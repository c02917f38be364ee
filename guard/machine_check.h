// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a file is a program for the machine the kernel runs on, told from
// its ELF header alone, without running it: a file the kernel refuses would
// be run by a shell as a script, a foreign program's bytes as commands.
// The machine is the one uname -m names, which in a chroot that qemu-user
// runs is the emulated one, the machine the program will run on. The
// package's install step makes the same check in its own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// What the ELF header says of the machine a program is for: its class (1:
// 32-bit, 2: 64-bit), byte order (1: little-endian, 2: big-endian) and
// machine number.
struct ElfTarget {
  int elfClass = 0;
  int byteOrder = 0;
  int machine = 0;
  bool operator==(const ElfTarget&) const = default;
};

// The target in the first 20 bytes of a file, HEAD; none when it is not an
// ELF header.
std::optional<ElfTarget> elfTargetOf(std::string_view head);
// The targets a machine of that uname -m runs; none for one this check
// does not know (mips, whose name does not tell the byte order).
std::vector<ElfTarget> targetsRunningOn(std::string_view machine);
// "2 1 62": CLASS ORDER MACHINE, as the messages show it.
std::string describeTarget(const ElfTarget& target);

// Success when the file at PATH is an ELF program for this machine;
// otherwise "PATH is no ELF program ...", "PATH is a program for another
// machine (...)" or "cannot tell whether PATH runs on this machine (...)".
Status checkRunsHere(const std::string& path);
