// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a file is a program for this machine, from its ELF header alone:
// the header's fields, the machines' table, and the check on real files.
#include "guard/machine_check.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

// The first 20 bytes of an ELF file of CLASS, ORDER and MACHINE.
std::string header(int elfClass, int order, int machine) {
  // The literal is in two parts because E is a hex digit: written as one, it would be taken into
  // the \x7f escape.
  std::string h = "\x7f" "ELF";
  h += static_cast<char>(elfClass);
  h += static_cast<char>(order);
  // The 4 bytes of magic, class, order and these 12 make 18, so the machine number lands at offset
  // 18, where elfTargetOf reads it.
  h += std::string(12, '\0');
  // For 258 (0x102) low is 2 and high is 1. Order 2 puts high first; any other order, the invalid
  // 3 included, puts low first.
  const char low = static_cast<char>(machine & 0xff), high = static_cast<char>(machine >> 8);
  h += order == 2 ? std::string{high, low} : std::string{low, high};
  return h;
}

TEST(MachineCheck, TheHeaderTellsClassOrderAndMachine) {
  struct Row {
    std::string what, head;
    std::optional<ElfTarget> target;
  };
  // Each refused row breaks one rule: the magic, the length (19 bytes, one too few), the class or
  // the byte order. 258 and the big-endian row would fail if the two machine bytes were swapped or
  // one were dropped.
  const std::vector<Row> rows = {
      {"amd64", header(2, 1, 62), ElfTarget{2, 1, 62}},
      {"arm64", header(2, 1, 183), ElfTarget{2, 1, 183}},
      {"s390x, big-endian", header(2, 2, 22), ElfTarget{2, 2, 22}},
      {"a machine number above 255", header(2, 1, 258), ElfTarget{2, 1, 258}},
      {"a shell script", "#!/bin/sh\nexec /sbin/init\n", std::nullopt},
      {"cut short", header(2, 1, 62).substr(0, 19), std::nullopt},
      {"no class", header(0, 1, 62), std::nullopt},
      {"a byte order that is none", header(2, 3, 62), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(elfTargetOf(row.head), row.target) << row.what;
}

// x86_64 is the one name here with two targets, its own and the 32-bit one. The comparison is of
// whole vectors, so the order of the entries counts too.
TEST(MachineCheck, EachMachineRunsItsOwnPrograms) {
  EXPECT_EQ(targetsRunningOn("x86_64"), (std::vector<ElfTarget>{{2, 1, 62}, {1, 1, 3}}));
  EXPECT_EQ(targetsRunningOn("i686"), (std::vector<ElfTarget>{{1, 1, 3}}));
  EXPECT_EQ(targetsRunningOn("aarch64"), (std::vector<ElfTarget>{{2, 1, 183}}));
  EXPECT_EQ(targetsRunningOn("armv7l"), (std::vector<ElfTarget>{{1, 1, 40}}));
  EXPECT_EQ(targetsRunningOn("ppc64"), (std::vector<ElfTarget>{{2, 2, 21}}));
  EXPECT_TRUE(targetsRunningOn("mips").empty());
}

// Runs checkRunsHere against the real host, so the expected target comes from uname and the test
// fits any machine in the table.
TEST(MachineCheck, FilesAreJudgedByTheirHeaderAgainstThisMachine) {
  support::ScratchDir dir;
  struct utsname host {};
  ASSERT_EQ(uname(&host), 0);
  const std::string machine = host.machine;
  const std::vector<ElfTarget> here = targetsRunningOn(machine);
  // Must stop the test here, since here[0] is read below and an unknown machine gives an empty
  // list.
  ASSERT_FALSE(here.empty()) << machine;
  // A program of this machine, and one of a machine this one does not run.
  const ElfTarget other = machine == "aarch64" ? ElfTarget{2, 1, 62} : ElfTarget{2, 1, 183};
  // The 100 bytes after the header show that content past the first 20 has no say.
  support::putFile((dir / "own"), header(here[0].elfClass, here[0].byteOrder, here[0].machine) +
                                        std::string(100, '\0'), 0755);
  // Exactly 20 bytes, the shortest file that still decodes. Its target is 183, or 62 on aarch64,
  // which the host's own list does not hold.
  support::putFile((dir / "foreign"), header(other.elfClass, other.byteOrder, other.machine), 0755);
  support::putFile((dir / "script"), "#!/bin/sh\n", 0755);
  support::putFile((dir / "empty"), "", 0755);
  EXPECT_TRUE(checkRunsHere((dir / "own")).ok());
  const Status foreign = checkRunsHere((dir / "foreign"));
  // An ASSERT, because the next line reads the error, which only a failed Status has.
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message,
            (dir / "foreign") + " is a program for another machine (ELF class, byte order, "
                                  "machine: " + describeTarget(other) + "; uname -m: " + machine + ")");
  // Both files are shorter than 20 bytes, 10 and 0, so the read loop ends at the end of the file
  // and the length test refuses them.
  for (const char* name : {"script", "empty"}) {
    const Status notElf = checkRunsHere((dir / name));
    ASSERT_FALSE(notElf.ok()) << name;
    EXPECT_EQ(notElf.error().message, (dir / name) + " is no ELF program");
  }
  // The error of the open comes back unchanged, so a missing file is not reported as a program of
  // the wrong kind.
  const Status missing = checkRunsHere((dir / "missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + (dir / "missing") + ": no such file or directory");
}

}  // namespace
