// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/machine_check.h"

#include <fcntl.h>

#include "base/sys.h"

namespace {

// Compares the target in a file's ELF header with those the kernel's machine name stands for.
// checkRunsHere gets the machine's list first, so an unknown machine is an error before the file
// is opened, then reads up to 20 bytes and has elfTargetOf decode them. Class, byte order and
// machine number must all equal one entry of the list.
constexpr size_t headerSize = 20;

}  // namespace

std::optional<ElfTarget> elfTargetOf(std::string_view head) {
  if (head.size() < headerSize || head.substr(0, 4) != "\x7f" "ELF") return std::nullopt;
  // Going through unsigned char keeps bytes from 128 up positive: arm64's 183 would otherwise read
  // as -73 where char is signed.
  auto byte = [&](size_t at) { return static_cast<int>(static_cast<unsigned char>(head[at])); };
  const int order = byte(5);
  if (byte(4) < 1 || byte(4) > 2 || order < 1 || order > 2) return std::nullopt;
  // e_machine, two bytes at offset 18 in the file's own byte order.
  const int machine = order == 2 ? 256 * byte(18) + byte(19) : byte(18) + 256 * byte(19);
  return ElfTarget{byte(4), order, machine};
}

std::vector<ElfTarget> targetsRunningOn(std::string_view machine) {
  if (machine == "x86_64") return {{2, 1, 62}, {1, 1, 3}};
  // The second character is left open, so i386 and i686 both match.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return {{1, 1, 3}};
  if (machine == "aarch64") return {{2, 1, 183}};
  if (machine.starts_with("arm")) return {{1, 1, 40}};
  if (machine == "riscv64") return {{2, 1, 243}};
  if (machine == "ppc64le") return {{2, 1, 21}};
  if (machine == "ppc64") return {{2, 2, 21}};
  if (machine == "s390x") return {{2, 2, 22}};
  if (machine == "loongarch64") return {{2, 1, 258}};
  return {};
}

std::string describeTarget(const ElfTarget& t) {
  return std::to_string(t.elfClass) + " " + std::to_string(t.byteOrder) + " " +
         std::to_string(t.machine);
}

Status checkRunsHere(const std::string& path) {
  auto machine = machineName();
  if (!machine.ok()) return machine.error();
  const std::vector<ElfTarget> runs = targetsRunningOn(machine.value());
  if (runs.empty())
    return errorf("cannot tell whether " + path + " runs on this machine (uname -m: " +
                  machine.value() + ", which this check does not know)");
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  auto file = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return file.error();
  char head[headerSize];
  size_t got = 0;
  // One read may return less than was asked for. A file that ends early leaves got below 20, which
  // elfTargetOf answers with none.
  while (got < headerSize) {
    auto n = readSome(file.value().get(), head + got, headerSize - got, path);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    got += n.value();
  }
  const auto target = elfTargetOf(std::string_view(head, got));
  if (!target) return errorf(path + " is no ELF program");
  for (const ElfTarget& t : runs)
    if (t == *target) return success();
  return errorf(path + " is a program for another machine (ELF class, byte order, machine: " +
                describeTarget(*target) + "; uname -m: " + machine.value() + ")");
}
